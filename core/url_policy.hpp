#pragma once
// Which addresses the launcher may fetch from: https to any host; plain http
// only to the local network (a host name ending in ".lan", 127.0.0.0/8,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or [::1]); never with user
// information or a fragment. Used for every address the launcher contacts:
// update channels, manifests, artifacts, the release feed, the Drasl server
// (sign-in, registration, skins) and the error report endpoint.
//
// The URL is read the way a WHATWG URL parser reads it (scheme and host
// lower-cased, tabs and line breaks dropped, IPv4 hosts written as one number,
// in octal or in hexadecimal read as the address they denote, IDNA applied to
// names), so the decision is the browser's. The address to request is produced
// by the same reading: always request `checked_request_url(...)`'s result, so
// the host that was judged is the host that is contacted and no resolver is
// asked to reinterpret a host that was judged to be an address.
//
// Thread-safe: no shared state.

#include <string>
#include <string_view>

#include "core/launcher_error.hpp"

namespace quilmora {

// Success, or UnsafeUrl carrying `url` unchanged.
CoreResult<void> validate_update_url(std::string_view url);

// Like validate_update_url, and on success the address to hand to the HTTP
// client: the URL re-written with its normalised host (for example
// "http://0x7f.1/x" becomes "http://127.0.0.1/x"). The failure is the same
// UnsafeUrl for every kind of address ("unsafe update URL: <url>"): the
// account operations pass on this check's text as it is, and so do the skin
// and report paths.
CoreResult<std::string> checked_request_url(std::string_view url);

}  // namespace quilmora
