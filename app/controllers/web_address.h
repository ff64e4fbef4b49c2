// The address that shows a device's web pages through a local mapping port.
#pragma once

#include <string>
#include <string_view>

// Percent-encodes text for the user-information part of a URL: everything but the unreserved
// characters (letters, digits, "-", ".", "_", "~") becomes %XX of its bytes (UTF-8 for
// non-ASCII), so no "@", ":", "/" or "%" of the text can change where the URL points.
std::string percent_encode_userinfo(std::string_view text);

// "http://admin:%s@127.0.0.1:%d/" with the encoded web password and the local port.
std::string device_web_address(std::string_view web_password, int local_port);
