# Sourced by the bench scripts. free_port sets $port to a port p below the ephemeral range
# with p and p + 1 free, and no neighbour of a port it gave out before: a relay refuses a
# reply port that is another worker's port. Call it in this shell, not in $(...), or it
# forgets what it gave out.
taken=" "
free_port() {
  local p
  while :; do
    p=$(( 20000 + RANDOM % 10000 ))
    [[ $taken == *" $((p - 1)) "* || $taken == *" $p "* || $taken == *" $((p + 1)) "* ]] && continue
    if ! (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null && ! (exec 3<>/dev/tcp/127.0.0.1/$((p + 1))) 2>/dev/null; then
      taken+="$p "
      port=$p
      return
    fi
  done
}
