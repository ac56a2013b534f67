#include "cli/cli_record.h"

#include "cli/debug_form.h"

namespace korvel {

Cli copy_cli(const Cli& cli) { return cli; }

std::string debug_text(const Cli& c) {
  DebugStruct d("Cli");
  d.field("targets", c.targets).field("audio", c.audio).field("video", c.video);
  d.field("lossless", c.lossless).field("no_lossless", c.no_lossless).field("mp3", c.mp3);
  d.field("audio_codec", c.audio_codec).field("quality", c.quality);
  d.field("playlist", c.playlist).field("subs", c.subs).field("thumbnail", c.thumbnail);
  d.field("cookies_from_browser", c.cookies_from_browser).field("sponsorblock", c.sponsorblock);
  d.field("ejs_remote", c.ejs_remote).field("connections", c.connections).field("engine", c.engine);
  d.field("output", c.output).field("input_file", c.input_file).field("extract", c.extract);
  d.field("checksum", c.checksum).field("verify", c.verify).field("format", c.format);
  d.field("quiet", c.quiet).field("json", c.json).field("non_interactive", c.non_interactive);
  d.field("yes", c.yes).field("verbose", c.verbose).field("debug", c.debug);
  d.field("limit_rate", c.limit_rate).field("anti_throttle", c.anti_throttle);
  d.field("no_anti_throttle", c.no_anti_throttle);
  d.field("anti_throttle_grace", c.anti_throttle_grace).field("watchdog", c.watchdog);
  d.field("caffeinate", c.caffeinate).field("net_watch", c.net_watch);
  d.field("stall_timeout", c.stall_timeout).field("require_ac", c.require_ac);
  d.field("no_require_ac", c.no_require_ac).field("pause_on_low_power", c.pause_on_low_power);
  d.field("mirrors", c.mirrors).field("when_fast", c.when_fast).field("start_at", c.start_at);
  d.field("priority", c.priority).field("all_flag", c.all_flag).field("interval", c.interval);
  d.field("duration", c.duration).field("http3_probe", c.http3_probe).field("proxy", c.proxy);
  d.field("push_adb", c.push_adb).field("asset", c.asset).field("all_assets", c.all_assets);
  d.field("select", c.select).field("source", c.source).field("branch", c.branch);
  d.field("history", c.history).field("history_limit", c.history_limit);
  d.field("search", c.search).field("history_type", c.history_type);
  d.field("success", c.success).field("failed", c.failed).field("clear_history", c.clear_history);
  d.field("from_history", c.from_history).field("clean", c.clean).field("diagnose", c.diagnose);
  d.field("doctor", c.doctor).field("sign", c.sign).field("no_xattr", c.no_xattr);
  d.field("notify", c.notify).field("from_curl", c.from_curl).field("clipboard", c.clipboard);
  d.field("host", c.host).field("port", c.port).field("reload", c.reload);
  d.field("doh_endpoint", c.doh_endpoint).field("headers", c.headers).field("cookies", c.cookies);
  d.field("audio_only", c.audio_only).field("embed_metadata", c.embed_metadata);
  d.field("embed_thumbnail", c.embed_thumbnail);
  return d.finish();
}

}  // namespace korvel
