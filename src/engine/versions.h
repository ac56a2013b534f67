// Whether an answer is of another version of the file than the one a
// transfer holds: the one rule a running transfer applies to every head and
// a later run applies to its probe before it continues a saved state. A
// version is known by the validators held for it (a strong ETag, a
// Last-Modified date old enough to trust) and by the ETag and Last-Modified
// texts it came with, which stand in where no validator is held.
//
// An ETag is one tag in any form: quoted or not, weak or strong ("abc",
// abc and W/"abc" name one tag); its weakness only says how far it vouches.
//
// Error conventions: pure functions over header texts; nothing fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/resume_state.h"

namespace korvel {

// A tag that can be held as a validator and sent in If-Range: a quoted text
// without another double quote inside (a weak W/"x" is not one).
bool is_strong_tag(std::string_view tag);

// The opaque text of an ETag: trimmed, without a weak indicator ("W/") and
// without its double quotes. `"abc"`, `abc` and `W/"abc"` are one tag.
std::string_view etag_core(std::string_view tag);

// Whether both ETag texts are there and name one tag (etag_core).
bool same_etag(const std::optional<std::string>& a, const std::optional<std::string>& b);

// Whether an answer's ETag text names the tag of the version described by
// `held` (its validators) and `texts` (its texts as sent).
bool names_held_tag(const Validators& held, const Validators& texts,
                    const std::optional<std::string>& etag);

// Whether an answer whose ETag and Last-Modified header texts are `etag` and
// `last_modified` (absent when missing) is of another version of the file
// than the one described by `held` and `texts`: an ETag that names another
// tag, weak or strong, is another version; the same strong tag as the held
// one is the same version; otherwise both Last-Modified dates there and
// different (parsed, else as text) are another version. Nothing to compare
// (a tag or a date the answer no longer sends) is no evidence of a change.
bool another_version(const Validators& held, const Validators& texts,
                     const std::optional<std::string>& etag,
                     const std::optional<std::string>& last_modified);

}  // namespace korvel
