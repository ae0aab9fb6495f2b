#pragma once
// Where a reply that came after its request ended goes when its payment was keyed: the
// exchange knows nothing of keys, only that someone takes the bytes.
#include <functional>
#include <string>

namespace relay {

using LateReplySink = std::function<void(std::string reply)>;

}  // namespace relay
