// The proxy of a request, chosen by our own rules from the environment alone:
// HTTPS_PROXY or https_proxy for https URLs, HTTP_PROXY or http_proxy for
// http URLs, with the hosts that NO_PROXY or no_proxy lists reached directly.
// Nothing else is consulted (no ALL_PROXY, no system settings).
#pragma once

#include <string>
#include <string_view>

#include "url.h"

namespace tavrel {

// The proxy for a request to url, as the variable gives it; empty when the
// request goes direct. Of each pair of variables the upper-case one counts
// when it is set and not empty, else the lower-case one.
std::string proxyFor(const URL& url);

// Whether a request to host (no brackets) and port is to go direct under the
// comma-separated NO_PROXY list noProxy. The rules are written beside the
// definition.
bool noProxyCovers(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace tavrel
