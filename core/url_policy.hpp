#pragma once
// Which addresses the launcher may fetch from: https to any host; plain http
// only to the local network (a host name ending in ".lan", 127.0.0.0/8,
// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or [::1]); never with user
// information or a fragment. Used for update, artifact and account addresses.
//
// The URL is read the way a WHATWG URL parser reads it (scheme and host
// lower-cased, tabs and line breaks dropped, IPv4 hosts written as one number,
// in octal or in hexadecimal read as the address they denote, IDNA applied to
// names), so the decision is the browser's. The address to request is produced
// by the same reading: always fetch `checked_update_url(...)`'s result, so the
// host that was judged is the host that is contacted and no resolver is asked
// to reinterpret a host that was judged to be an address.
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
// "http://0x7f.1/x" becomes "http://127.0.0.1/x").
CoreResult<std::string> checked_update_url(std::string_view url);

}  // namespace quilmora
