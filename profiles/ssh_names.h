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

// A login name as ssh takes it from its command line: UTF-8 text, spaces
// allowed (Windows accounts have them), but no leading '-' (ssh would read
// an option), no control characters, none of the shell's quoting and
// command characters ' ` " ; & < > | ( ) { }, no '-' right after a space,
// and no '\\' at the end: what OpenSSH's own check of a user name refuses,
// since the name may reach a shell through a ProxyCommand's %r. Empty means
// "the default user" and is valid.
bool isValidUserName(std::string_view user);

// The rule above in a few words, for messages.
extern const char* const kUserNameRule;

}  // namespace moletrail
