/*
 * Checks how a typed text, with or without the result of a URL probe, is sorted into torrent,
 * site, direct download, stream or search targets. The tests fill a UrlProbe by hand, pass it to
 * classify_target with a media check, and compare the returned variant with an expected one. The
 * tables pin which rule wins when several could apply. The last test ties the two-step route,
 * classify_by_text followed by classify_probed_url, to the answers of classify_target. A smaller
 * group covers the helpers that derive a file name from a URL or a probe.
 */
#include "net/routing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/text.h"
#include "core/url_helpers.h"

namespace korvel {
namespace {

// A media check that accepts one fixed URL, to reach the MediaCheck step.
struct AcceptOne final : MediaUrlCheck {
  // Has to be set before the check is passed on. The comparison is exact, so a URL differing in
  // one letter's case is refused.
  std::string url;
  bool is_media_url(std::string_view u) const override { return u == url; }
};

// The default final URL is on another host than the dl.example URLs the tests type, so a probe
// built with the defaults looks like a redirect to file.bin. The probe's filename and digest are
// not parameters; a test that needs them sets them afterwards.
UrlProbe probe_of(std::uint16_t status, bool ok, std::string content_type,
                  std::optional<std::uint64_t> length = std::nullopt, bool ranges = false,
                  std::string final_url = "https://files.example/x/file.bin") {
  UrlProbe p;
  p.status = status;
  p.ok = ok;
  p.content_type = std::move(content_type);
  p.content_length = length;
  p.accept_ranges = ranges;
  p.final_url = std::move(final_url);
  return p;
}

// MediaTarget serves both streams and searches, so the kind has to be stored beside the hint; this
// helper and search() differ in that pair.
MediaTarget stream(std::string text, MediaHint hint) { return {std::move(text), hint, TargetKind::Stream}; }
MediaTarget search(std::string text) { return {std::move(text), MediaHint::SearchQuery, TargetKind::Search}; }
SiteTarget site(std::string text, TargetKind kind) { return {std::move(text), kind}; }
// Expected result when the name alone decides. Type, length and error fields keep their defaults,
// because without a probe there is nothing to fill them from.
DirectTarget by_name(std::string url, std::string hint) {
  DirectTarget d;
  d.url = std::move(url);
  d.filename_hint = std::move(hint);
  return d;
}

// An empty probe means that no probe was made. That differs from a probe that got no answer, which
// the tables write as empty_probe(url).
struct Case {
  std::string name;
  std::string text;
  std::optional<UrlProbe> probe;
  ClassifiedTarget expected;
};

// Pins the order of the rules. A torrent name wins even behind a search prefix, and a file
// extension wins over an image type, so photo.jpg is a direct download here.
TEST(ClassifyTarget, TextsWithoutProbe) {
  const std::string streaming = fmt::format("https://www.{}/watch?v=1", streaming_site_domains()[0]);
  // Outer spaces are dropped but the typed case is kept: "GH:Owner/Repo" matches the gh prefix and
  // comes back unchanged. A bare repository needs exactly two non-empty parts and no dot in the
  // owner, so "owner/repo" is Github while "own.er/repo" and "owner/repo/extra" become searches.
  // The local metalink has no forward slash, so its whole path is the name hint, whereas the
  // remote one is cut to "list.meta4".
  Case cases[] = {
      {"magnet", "magnet:?xt=urn:btih:abc", {}, TorrentTarget{"magnet:?xt=urn:btih:abc"}},
      {"torrent file", "Movie.TORRENT", {}, TorrentTarget{"Movie.TORRENT"}},
      {"torrent before search", "ytsearch1:some.torrent", {}, TorrentTarget{"ytsearch1:some.torrent"}},
      {"explicit search", "ytsearch1:cats", {}, search("ytsearch1:cats")},
      {"search phrase", "  cute cats ", {}, search("ytsearch1:cute cats")},
      {"empty", "   ", {}, search("ytsearch1:")},
      {"gh prefix", "GH:Owner/Repo", {}, site("GH:Owner/Repo", TargetKind::Github)},
      {"gh alone", "gh:", {}, site("gh:", TargetKind::Github)},
      {"github host", "https://GitHub.com/o/r/releases", {}, site("https://GitHub.com/o/r/releases", TargetKind::Github)},
      {"bare repo", "owner/repo", {}, site("owner/repo", TargetKind::Github)},
      {"bare repo, hf style", "org/model-7b", {}, site("org/model-7b", TargetKind::Github)},
      {"three parts", "owner/repo/extra", {}, search("ytsearch1:owner/repo/extra")},
      {"no repo", "owner/", {}, search("ytsearch1:owner/")},
      {"no owner", "/repo", {}, search("ytsearch1:/repo")},
      {"dot in owner", "own.er/repo", {}, search("ytsearch1:own.er/repo")},
      {"hf", "  hf:org/model ", {}, site("hf:org/model", TargetKind::Hf)},
      {"hf host", "https://huggingface.co/org/m", {}, site("https://huggingface.co/org/m", TargetKind::Hf)},
      {"hf short host", "https://hf.co/org/m", {}, site("https://hf.co/org/m", TargetKind::Hf)},
      {"ipsw", "ipsw:iPhone15,2", {}, site("ipsw:iPhone15,2", TargetKind::IpSw)},
      {"pip", "pip:requests", {}, site("pip:requests", TargetKind::Pypi)},
      {"pip alone", "pip:", {}, site("pip:", TargetKind::Pypi)},
      {"pypi", "pypi:requests", {}, site("pypi:requests", TargetKind::Pypi)},
      {"pypi host", "https://pypi.org/project/x", {}, site("https://pypi.org/project/x", TargetKind::Pypi)},
      {"brew", "brew:wget", {}, site("brew:wget", TargetKind::Brew)},
      {"homebrew", "homebrew:wget", {}, site("homebrew:wget", TargetKind::Brew)},
      {"local metalink", "C:\\lists\\list.meta4", {}, by_name("C:\\lists\\list.meta4", "C:\\lists\\list.meta4")},
      {"remote metalink", "https://m.example/list.meta4", {}, by_name("https://m.example/list.meta4", "list.meta4")},
      {"extension", "HTTPS://dl.example/File.ZIP", {}, by_name("HTTPS://dl.example/File.ZIP", "File.ZIP")},
      {"extension beats image", "https://dl.example/photo.jpg", {}, by_name("https://dl.example/photo.jpg", "photo.jpg")},
      {"streaming site", streaming, {}, stream(streaming, MediaHint::KnownSite)},
      {"no probe", "https://dl.example/dl?id=3", {}, stream("https://dl.example/dl?id=3", MediaHint::Unresolved)},
      {"ftp without probe", "ftp://dl.example/pub/thing", {}, stream("ftp://dl.example/pub/thing", MediaHint::Unresolved)},
  };
  StreamingSiteCheck check;
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the row name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(classify_target(c.text, c.probe, check), c.expected) << c.name;
}

// The typed URL ends in "dl?id=3", which has no extension to decide by, so the rows differ only
// through their probes.
TEST(ClassifyTarget, UrlsWithProbe) {
  const std::string url = "https://dl.example/dl?id=3";
  // Returns its argument unchanged; it only marks the rows that expect a direct download.
  auto file = [&](DirectTarget d) { return d; };
  // Base for slash and redirected, which are copies: a change to a field here reaches them too
  // unless they overwrite it.
  DirectTarget bin;
  bin.url = "https://files.example/x/file.bin";
  bin.filename_hint = "file.bin";
  bin.content_type = "application/octet-stream";
  bin.accept_ranges = false;
  bin.name_from_server = true;  // the typed URL led elsewhere: the name is the server's
  // A final URL ending in a slash has an empty last segment, so the fixed fallback name is used.
  // That name is not the server's, even though the URL changed.
  DirectTarget slash = bin;
  slash.url = "https://files.example/x/";
  slash.filename_hint = "downloaded_file";
  slash.name_from_server = false;
  // The capitalised type is not taken for a web page, and with 5000 bytes the answer counts as a
  // file. The row "html with ranges" has the same length with the type in lower case and stays
  // HtmlPage.
  DirectTarget html_long;
  html_long.url = bin.url;
  html_long.filename_hint = "file.bin";
  html_long.content_type = "Text/HTML";
  html_long.content_length = 5000;
  html_long.accept_ranges = false;
  html_long.name_from_server = true;
  // Upper side of the size limit for plain text: 1025 bytes make a file, while the row with 1024
  // bytes stays an unresolved stream.
  DirectTarget plain_1025 = html_long;
  plain_1025.content_type = "text/plain";
  plain_1025.content_length = 1025;
  // Range support alone is enough for a file here, with neither a type nor a length reported.
  DirectTarget ranged = html_long;
  ranged.content_type = "";
  ranged.content_length = std::nullopt;
  ranged.accept_ranges = true;
  // An HTTP error still gives a direct target, so the message can reach the user. It names the
  // typed URL, not the probe's final one, and carries no file name or content type although the
  // probe had "text/html".
  DirectTarget not_found;
  not_found.url = url;
  not_found.http_error = "HTTP Error 404: Not Found (Resource does not exist) for " + url;
  not_found.http_status = 404;
  // A status without a known phrase gets the generic text, but the number is kept.
  DirectTarget teapot = not_found;
  teapot.http_error = "HTTP Error 418: Unknown HTTP Error for " + url;
  teapot.http_status = 418;
  // A name set in the probe wins over "file.bin" from the final URL. Its colon is replaced, so
  // "a:b.zip" becomes "a_b.zip", and the digest is passed through unchanged.
  UrlProbe named = probe_of(200, true, "application/zip", 10);
  named.filename = "a:b.zip";
  named.digest = std::string(64, 'c');
  DirectTarget named_d;
  named_d.url = named.final_url;
  named_d.filename_hint = "a_b.zip";
  named_d.content_type = "application/zip";
  named_d.content_length = 10;
  named_d.digest = std::string(64, 'c');
  named_d.accept_ranges = false;
  named_d.name_from_server = true;
  DirectTarget redirected = bin;
  redirected.url = "https://files.example/x/other.bin";
  redirected.filename_hint = "other.bin";
  redirected.name_from_server = true;

  // A probe that is not ok gives an error target for 404 and 418, but 304 falls back to an
  // unresolved stream, just like no answer at all. The charset after "text/html" does not hide the
  // page type.
  Case cases[] = {
      {"octet stream", url, probe_of(200, true, "application/octet-stream"), file(bin)},
      {"final url ends in slash", url, probe_of(200, true, "application/octet-stream", {}, false, "https://files.example/x/"), file(slash)},
      {"disposition name made safe", url, named, file(named_d)},
      {"name a redirect led to", url,
       probe_of(200, true, "application/octet-stream", {}, false, "https://files.example/x/other.bin"),
       file(redirected)},
      {"404", url, probe_of(404, false, "text/html"), file(not_found)},
      {"418", url, probe_of(418, false, ""), file(teapot)},
      {"nothing answered", url, empty_probe(url), stream(url, MediaHint::Unresolved)},
      {"3xx not ok", url, probe_of(304, false, "application/zip"), stream(url, MediaHint::Unresolved)},
      {"html page", url, probe_of(200, true, "text/html; charset=utf-8"), stream(url, MediaHint::HtmlPage)},
      {"html with ranges", url, probe_of(200, true, "text/html", 5000, true), stream(url, MediaHint::HtmlPage)},
      {"HTML in capitals with length", url, probe_of(200, true, "Text/HTML", 5000), file(html_long)},
      {"plain 1024", url, probe_of(200, true, "text/plain", 1024), stream(url, MediaHint::Unresolved)},
      {"plain 1025", url, probe_of(200, true, "text/plain", 1025), file(plain_1025)},
      {"ranges without type", url, probe_of(206, true, "", {}, true), file(ranged)},
  };
  StreamingSiteCheck check;
  for (const auto& c : cases) EXPECT_EQ(classify_target(c.text, c.probe, check), c.expected) << c.name;

  // The probe below reports 10 bytes of plain text, too little to count as a file, so the result
  // depends on this check accepting the URL.
  AcceptOne accept;
  accept.url = url;
  // The explicit ClassifiedTarget is needed because a variant's comparison operator does not
  // convert a bare alternative.
  EXPECT_EQ(classify_target(url, probe_of(200, true, "text/plain", 10), accept),
            ClassifiedTarget(stream(url, MediaHint::MediaCheck)));
}

TEST(ClassifyTarget, ImageUrls) {
  // Index 1 requires the list to hold at least two domains. Taking the host from the list keeps
  // the test in step with it.
  const std::string host = std::string(image_host_domains()[1]);
  const std::string url = "https://" + host + "/photos/sunset";
  StreamingSiteCheck check;

  // Expected when the probe adds nothing: the name gets ".jpg" because "sunset" has no extension,
  // and the type is assumed. A missing probe and a 302 that is not ok give this same target.
  DirectTarget plain;
  plain.url = url;
  plain.filename_hint = "sunset.jpg";
  plain.content_type = "image/jpeg";
  EXPECT_EQ(classify_target(url, std::nullopt, check), ClassifiedTarget(plain));
  EXPECT_EQ(classify_target(url, probe_of(302, false, ""), check), ClassifiedTarget(plain));

  // Unlike the 404 target in the previous test, an image keeps its name and type next to the
  // error.
  DirectTarget denied = plain;
  denied.http_error = "HTTP Error 403: Forbidden (Access denied by server) for " + url;
  denied.http_status = 403;
  EXPECT_EQ(classify_target(url, probe_of(403, false, "text/html"), check), ClassifiedTarget(denied));

  // The final URL, length and range support come from the probe, but the name still comes from the
  // typed URL: "sunset.jpg", not "final.jpg".
  UrlProbe ok = probe_of(200, true, "", 77, true, "https://cdn.example/final");
  DirectTarget probed;
  probed.url = "https://cdn.example/final";
  probed.filename_hint = "sunset.jpg";
  probed.content_type = "image/jpeg";
  probed.content_length = 77;
  probed.accept_ranges = true;
  EXPECT_EQ(classify_target(url, ok, check), ClassifiedTarget(probed));
}

// Search and Brew are read from a kind stored in the target, as their types are shared with other
// kinds.
TEST(ClassifyTarget, TargetKindOfEachVariant) {
  StreamingSiteCheck check;
  EXPECT_EQ(target_kind(classify_target("magnet:?x", {}, check)), TargetKind::Torrent);
  EXPECT_EQ(target_kind(classify_target("a b", {}, check)), TargetKind::Search);
  EXPECT_EQ(target_kind(classify_target("brew:x", {}, check)), TargetKind::Brew);
  EXPECT_EQ(target_kind(classify_target("https://x.example/a.zip", {}, check)), TargetKind::Direct);
  // Pins the number behind the enumerator, so reordering the enum in a way that moves Brew fails
  // here.
  EXPECT_EQ(static_cast<int>(TargetKind::Brew), 8);
}

// Query and fragment go before the last slash is looked for; otherwise "?x=1/2" would yield "2".
// Image names keep an existing extension in its own case and are not percent-decoded, so "a%20cat"
// becomes "a%20cat.jpg". probe_filename turns to the URL only when no name is given, and returns
// nullopt if that URL ends in a slash.
TEST(FileNameHelpers, LastSegmentAndImageNames) {
  EXPECT_EQ(url_last_segment("https://h/a/b.zip?x=1/2#f"), "b.zip");
  EXPECT_EQ(url_last_segment("https://h/a/"), "");
  EXPECT_EQ(url_last_segment("noslash#x"), "noslash");
  EXPECT_EQ(prompt_image_filename("https://h/p/sunset"), "sunset.jpg");
  EXPECT_EQ(prompt_image_filename("https://h/p/cat.PNG"), "cat.PNG");
  EXPECT_EQ(prompt_image_filename("https://h/p/"), "download.jpg");
  EXPECT_EQ(prompt_image_filename("https://h/prompt/a%20cat"), "a%20cat.jpg");
  EXPECT_EQ(probe_filename(std::string(""), "https://h/x.bin"), "");
  EXPECT_EQ(probe_filename(std::nullopt, "https://h/x.bin"), "x.bin");
  EXPECT_EQ(probe_filename(std::nullopt, "https://h/"), std::nullopt);
}

// A long name is cut to 210 bytes (not characters) between two characters.
TEST(FileNameHelpers, LongNamesAreCutInBytes) {
  // 300 bytes but only 200 characters, so a limit of 210 characters would cut nothing and the test
  // would fail.
  std::string name;
  for (int i = 0; i < 100; ++i) name += "é";  // 2 bytes each
  for (int i = 0; i < 100; ++i) name += "x";
  UrlProbe p = probe_of(200, true, "application/zip", 5, false, "https://h/" + name);
  StreamingSiteCheck check;
  auto t = classify_target("https://h/get?id=1", p, check);
  const auto& d = std::get<DirectTarget>(t);
  ASSERT_TRUE(d.filename_hint);
  // The first 200 bytes are the hundred two-byte letters; the 10 left of the 210 are filled with
  // "x".
  EXPECT_EQ(*d.filename_hint, name.substr(0, 200) + std::string(10, 'x'));
}

// The name of a URL the user typed stays the user's whatever its last segment
// holds: the probe's final URL comes back re-encoded, and only a segment that
// decodes to another name is the server's choice.
TEST(ClassifyTarget, ATypedNameIsNotTheServersWhateverItsSpelling) {
  // Neither typed nor final URLs have an extension, so the probe is read in every row. "a%2fb" and
  // "a%2Fb" decode alike and stay the user's name, while "file2" against "file3" is a real change.
  const struct {
    std::string typed, final_url;
    bool from_server;
  } cases[] = {
      {"http://h/f/my file2", "http://h/f/my%20file2", false},
      {"http://h/f/my%20file2", "http://h/f/my%20file2", false},
      {"http://h/f/caf\u00e9 n\u00b02", "http://h/f/caf%C3%A9%20n%C2%B02", false},
      {"http://h/f/\u6587\u4ef6", "http://h/f/%E6%96%87%E4%BB%B6", false},
      {"http://h/f/a%2fb", "http://h/f/a%2Fb", false},
      {"http://h/f/my file2", "http://h/g/my%20file3", true},
      {"http://h/f/caf\u00e9", "http://h/f/cafe", true},
  };
  StreamingSiteCheck check;
  for (const auto& c : cases) {
    const auto t = classify_target(c.typed, probe_of(200, true, "application/octet-stream", 5, false, c.final_url),
                                   check);
    const auto* d = std::get_if<DirectTarget>(&t);
    // ASSERT stops the test here, since the next line would dereference a null pointer if another
    // alternative came back.
    ASSERT_NE(d, nullptr) << c.typed;
    EXPECT_EQ(d->name_from_server, c.from_server) << c.typed;
  }
}

}  // namespace
// A caller may skip the probe exactly when no probe changes the answer.
TEST(ClassifyTarget, ReadsTheProbeOnlyWhereItCanChangeTheAnswer) {
  // reads is true where the text leaves the answer open. The extension in "a.ISO?x=1" settles it
  // despite the query, the capitals and the outer spaces, while "page.html" does not.
  const struct {
    const char* text;
    bool reads;
  } cases[] = {
      {"https://files.example/x/archive.zip", false},  {" https://files.example/a.ISO?x=1 ", false},
      {"https://files.example/x/seed.torrent", false}, {"magnet:?xt=urn:btih:abc", false},
      {"https://github.com/o/r/file.bin", false},      {"https://www.youtube.com/watch?v=1", false},
      {"some search words", false},                    {"https://files.example/x/page", true},
      {"https://files.example/x/page.html", true},     {"https://files.example/", true},
  };
  StreamingSiteCheck check;
  // A file under another name, a web page and an error: different enough that at least one must
  // change the answer of each open text.
  const UrlProbe probes[] = {probe_of(200, true, "application/zip", 77, true, "https://cdn.example/y.bin"),
                             probe_of(200, true, "text/html"), probe_of(404, false, "text/html")};
  for (const auto& c : cases) {
    // nullopt says that the text alone is not enough and a probe is needed.
    const std::optional<ClassifiedTarget> settled = classify_by_text(c.text);
    EXPECT_EQ(!settled, c.reads) << c.text;
    const ClassifiedTarget unprobed = classify_target(c.text, std::nullopt, check);
    // A caller that stops at the settled answer must get what classify_target would have returned
    // without a probe.
    if (settled) {
      EXPECT_EQ(*settled, unprobed) << c.text;
    }
    bool differs = false;
    for (const auto& p : probes) {
      const ClassifiedTarget probed = classify_target(c.text, p, check);
      differs = differs || probed != unprobed;
      // classify_probed_url is the second half of the split, so it is compared only for texts that
      // the first half left open.
      if (!settled) {
        EXPECT_EQ(classify_probed_url(c.text, p, check), probed) << c.text;
      }
    }
    // Works both ways: a settled text must ignore all three probes, and an open one must react to
    // at least one of them.
    EXPECT_EQ(differs, c.reads) << c.text;
  }
}

}  // namespace korvel
