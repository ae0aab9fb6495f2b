-- wrk script: POSTs a payload of BENCH_PAYLOAD bytes on every request and counts
-- statuses, so that the report can tell 200s from 503s and spot anything else. With
-- BENCH_CHECK set, every request carries a body of its own, and a 200 counts as ok only
-- if it echoes a request this thread sent and has not yet seen answered: a reply handed
-- to the wrong client, twice, or cut short shows as mismatched.
local size = tonumber(os.getenv("BENCH_PAYLOAD") or "64")
wrk.method = "POST"
wrk.body = string.rep("x", size)
wrk.headers["Content-Type"] = "application/octet-stream"

local threads = {}
function setup(thread)
  table.insert(threads, thread)
  thread:set("tid", #threads)
end

function init(args)
  ok, busy, other, mismatched = 0, 0, 0, 0
end

-- With BENCH_KEYED, every request is a payment of its own with a fresh Idempotency-Key
-- (BENCH_RUN keeps one run's keys apart from another's): what a keyed payment costs.
if os.getenv("BENCH_KEYED") then
local sent, run = 0, os.getenv("BENCH_RUN") or "0"

function request()
  sent = sent + 1
  return wrk.format(nil, nil, {["Idempotency-Key"] = string.format('"%s-%d-%d"', run, tid, sent)})
end

function response(status, headers, body)
  if status == 200 then ok = ok + 1 elseif status == 503 then busy = busy + 1 else other = other + 1 end
end
end

-- Checking every response costs wrk time: only when asked.
if os.getenv("BENCH_CHECK") then
local sent, outstanding = 0, {}

function request()
  sent = sent + 1
  local id = string.format("%d-%d|", tid, sent)
  outstanding[id] = true
  return wrk.format(nil, nil, nil, id .. string.rep("x", math.max(0, size - #id)))
end

function response(status, headers, body)
  if status == 200 then
    local id = body:match("^[^|]*|")
    if id and outstanding[id] and #body == math.max(size, #id) then
      ok = ok + 1
      outstanding[id] = nil
    else
      mismatched = mismatched + 1
    end
  elseif status == 503 then
    busy = busy + 1
  else
    other = other + 1
  end
end
end

function done(summary, latency, requests)
  local o, b, x, m = 0, 0, 0, 0
  for _, t in ipairs(threads) do
    o = o + (t:get("ok") or 0); b = b + (t:get("busy") or 0)
    x = x + (t:get("other") or 0); m = m + (t:get("mismatched") or 0)
  end
  if os.getenv("BENCH_CHECK") or os.getenv("BENCH_KEYED") then
    io.write(string.format("statuses ok=%d busy=%d other=%d mismatched=%d\n", o, b, x, m))
  end
  io.write(string.format("latency p50_us=%d p99_us=%d\n", latency:percentile(50), latency:percentile(99)))
end
