/*
 * Builds the Content-Security-Policy header value from fixed directives plus the given script
 * digests.
 */
#include "shell/content_policy.h"

namespace vestrion {

std::string content_security_policy(std::span<const std::string> script_digests) {
  std::string scripts = "script-src 'self'";
  // An empty span leaves script-src as 'self' alone; each digest joins after a single space.
  for (const std::string& digest : script_digests) scripts += " " + digest;
  return "default-src 'none'; " + scripts +
         "; style-src 'self'; img-src 'self' data:; media-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-src 'none'; frame-ancestors 'none'; "
         "object-src 'none'; worker-src 'none'";
}

}  // namespace vestrion
