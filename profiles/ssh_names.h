// The names a profile hands to ssh and to the proxy relay. They reach ssh's
// command line and, through the ProxyCommand, a shell, so they are checked
// where they enter and again where the command line is built.
#pragma once

#include <string_view>

namespace moletrail {

// A DNS name (labels of letters, digits, '-' and '_', none starting or ending
// with '-', at most 253 characters, an optional final dot), an IPv4 address,
// or an IPv6 address, bare or in brackets. Nothing else: no spaces, quotes,
// shell characters, '%' or a leading '-'.
bool isValidHostName(std::string_view host);

// A login name: UTF-8 text without control characters or spaces that does
// not start with '-' (ssh would read it as an option). Empty means "the
// default user" and is valid.
bool isValidUserName(std::string_view user);

}  // namespace moletrail
