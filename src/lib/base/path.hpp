// Lexical path helpers with the semantics the host's path rules are written in
// (Go's path and path/filepath on Unix: slash-separated): cleaning, joining,
// relative paths, locality; and making a folder with its parents. Pure
// functions over text, safe from any thread, except Abs (the working folder)
// and MkdirAll (the file system).
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace qm::base {

// Repeated slashes, "." and ".." resolved lexically; "" becomes "."; no trailing
// slash except for "/" (Go's path.Clean and filepath.Clean).
std::string Clean(std::string_view path);
// Whether Clean gives the path back unchanged (tested without copying it).
bool IsClean(std::string_view path);
// The parts joined by "/" and cleaned; empty parts are skipped; "" when all are.
std::string Join(std::initializer_list<std::string_view> parts);
std::string Join(const std::vector<std::string>& parts);
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view path);
// The last element; "." for "", "/" for a path of slashes only.
std::string Base(std::string_view path);
bool IsAbs(std::string_view path);
// The path made absolute against the working folder, cleaned.
Result<std::string> Abs(std::string_view path);
// Lexical relative path from base to target ("Rel: can't make x relative to y"
// when one is absolute and the other not, or base climbs past target).
Result<std::string> Rel(std::string_view base, std::string_view target);
// Not empty, not absolute, and its cleaned form does not climb out with "..".
bool IsLocal(std::string_view path);
// The non-empty parts between slashes.
std::vector<std::string> Split(std::string_view path);

// Makes the folder and every missing parent with the mode (Go's os.MkdirAll): a
// folder that is there already is no error, anything else in its place is
// ("mkdir PATH: not a directory").
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace qm::base
