// URL encodings of request members: the application/x-www-form-urlencoded serializer used for
// form bodies and URL queries, and percent-encoding of a single path segment.
//
// Form encoding (the HTML form submission rules): ASCII letters, digits and "*", "-", ".",
// "_" stay as they are, a blank becomes "+", and every other byte of the UTF-8 text becomes
// "%XX" with upper-case hex digits ("~" -> "%7E", "é" -> "%C3%A9", "+" -> "%2B"). Pairs are
// joined with "&", name and value with "=", in the order given.
//
// Pure functions over bytes, usable from any thread; they never fail (bytes that are not
// valid UTF-8 are escaped like any other).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::api::http {

// Ordered name/value pairs of a form body or a URL query.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// One name or value in form encoding.
std::string form_urlencode(std::string_view text);

// "a=1&b=x+y": every pair form-encoded, in order.
std::string encode_form(const FormFields& fields);

// `url` with the form-encoded pairs appended as its query ("?" or, when the URL already has a
// query, "&"). An empty list leaves the URL unchanged. A fragment in `url` is not expected.
std::string with_query(std::string url, const FormFields& fields);

// One path segment: the RFC 3986 unreserved characters (letters, digits, "-", ".", "_", "~")
// stay, every other byte becomes "%XX", so "/" and "?" inside an identifier cannot change
// the path.
std::string encode_path_segment(std::string_view segment);

}  // namespace kestro::api::http
