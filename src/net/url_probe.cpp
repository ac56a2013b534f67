/*
 * Fills in only the URL and leaves UrlProbe's defaults otherwise.
 */
#include "net/url_probe.h"

namespace korvel {

UrlProbe empty_probe(std::string url) {
  UrlProbe p;
  p.final_url = std::move(url);
  return p;
}

}  // namespace korvel
