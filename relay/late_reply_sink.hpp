#pragma once
// Where a reply that came after its request ended goes when its payment was keyed: the
// exchange knows nothing of keys, only that someone takes the bytes.
#include <functional>
#include <string>
#include <string_view>

namespace relay {

// Takes the reply and the id of the request it answers, and logs what came of it once that
// is known: stored, or not.
using LateReplySink = std::function<void(std::string reply, std::string_view requestId)>;

}  // namespace relay
