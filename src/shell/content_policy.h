// The Content-Security-Policy that the window serves with every page of the embedded interface.
#pragma once

#include <span>
#include <string>

namespace vestrion {

// Scripts only from the program's own origin or by one of `script_digests` (each already in the
// policy's "'sha256-<Base64>'" form, as the file store keeps them); no inline event handlers, no
// eval; styles, fonts and images from our origin, data: only for images and audio; nothing from
// any other origin, no frames, no plugins, no workers, no form targets.
std::string content_security_policy(std::span<const std::string> script_digests);

}  // namespace vestrion
