/*
 * Checks a Config against its rules and writes it out as JSON. Validate returns at the first
 * broken rule, and it skips the origin check when AutoCloudRouting says that base_url holds no
 * URL; IsProdRealm starts from the same question. WriteConfigJson does not validate, so it can
 * also write an empty or invalid Config.
 */
#include "core/config/config.h"

#include <chrono>

#include "core/base/time.h"
#include "core/base/url.h"
#include "core/base/strings.h"
#include "core/cloudroute/origin.h"
#include "core/redaction/private_value.h"

namespace brindlex::config {
namespace {


// Whether the URL has the scheme https, a host and no user information. A
// written "?" or "#" counts as a query or fragment even when nothing follows
// it, so that a base joined with a path later cannot end up behind one.
bool HttpsWithoutExtras(const url::URL& u, std::string_view written) {
  return AsciiLower(u.scheme) == "https" && !u.Hostname().empty() && !u.has_user &&
         written.find_first_of("?#") == std::string_view::npos;
}

Error ValidateCloudOrigin(const std::string& base_url) {
  Result<url::URL> parsed = url::Parse(base_url);
  if (!parsed) {
    return desktopclient::NewPrivateValueError(Wrap("parse cloud.base_url", parsed.error()), base_url);
  }
  if (!HttpsWithoutExtras(*parsed, base_url) || (!parsed->path.empty() && parsed->path != "/")) {
    // The message names the setting and not its value, which may contain a password.
    return NewError("cloud.base_url must be an HTTPS origin without credentials, query or path");
  }
  return {};
}

// Unlike the cloud origin, a feed may have a path, and blanks around it are ignored. A blank value
// means no override and passes. A parse failure gives the same message as a broken rule, without
// the parser's detail.
Error ValidateFeedOverride(std::string_view feed_override) {
  std::string_view feed = TrimSpace(feed_override);
  if (feed.empty()) return {};
  Result<url::URL> parsed = url::Parse(feed);
  if (!parsed || !HttpsWithoutExtras(*parsed, feed)) {
    return NewError(
        "update.feed_override must be an HTTPS URL without credentials, query or fragment");
  }
  return {};
}

bool OneOf(const std::string& value, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (value == a) return true;
  }
  return false;
}

// Call it right after Key on the same writer, so that the array becomes that key's value. An empty
// list writes an empty array, so callers that want the key left out must test for that first.
void WriteStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& item : items) w.String(item);
  w.EndArray();
}

}  // namespace

Error LogConfig::validate() const {
  if (format != "json") return NewError("log.format must be json");
  if (!OneOf(level, {"debug", "info", "warn", "error"})) {
    return NewError("log.level must be debug, info, warn or error");
  }
  if (!OneOf(output, {"file", "stdout", "stderr", "both"})) {
    return NewError("log.output must be file, stdout, stderr or both");
  }
  if (retention_hours <= 0) return NewError("log.retention_hours must be positive");
  // The duration is parsed here just to check it; the field keeps its text. Exactly 24h passes,
  // while zero, negative and longer intervals fail.
  Result<Duration> interval = ParseDuration(rotation_interval);
  if (!interval) return Wrap("parse log.rotation_interval", interval.error());
  if (*interval <= Duration::zero() || *interval > std::chrono::hours(24)) {
    return NewError("log.rotation_interval must be positive and at most 24h");
  }
  if (max_file_bytes <= 0 || max_total_bytes <= 0) {
    return NewError("log byte limits must be positive");
  }
  return {};
}

Error Config::Validate() const {
  // With automatic routing base_url is blank or "auto", which the origin check would refuse.
  if (!AutoCloudRouting()) {
    if (Error err = ValidateCloudOrigin(cloud.base_url)) return err;
  }
  if (Error err = ValidateFeedOverride(update.feed_override)) return err;
  return log.validate();
}

// The answer comes from base_url and not from cloud.auto_routing. Once the selector's origin has
// been stored in base_url this returns false, even though auto_routing is set, so code that needs
// the original answer must ask before that.
bool Config::AutoCloudRouting() const {
  std::string_view base = TrimSpace(cloud.base_url);
  return base.empty() || AsciiLower(base) == "auto";
}

bool Config::IsProdRealm() const {
  return AutoCloudRouting() || cloudroute::IsTrustedProdControlOrigin(cloud.base_url);
}

void WriteConfigJson(json::Writer& w, const Config& config) {
  w.BeginObject();

  const CloudConfig& cloud = config.cloud;
  w.Key("cloud").BeginObject().Key("base_url").String(cloud.base_url);
  if (cloud.auto_routing) w.Key("auto_routing").Bool(true);
  if (!cloud.realm.empty()) w.Key("realm").String(cloud.realm);
  // Key hands back the writer, so WriteStrings continues directly after the key.
  if (!cloud.seed_origins.empty()) WriteStrings(w.Key("seed_origins"), cloud.seed_origins);
  w.EndObject();

  const LogConfig& log = config.log;
  w.Key("log")
      .BeginObject()
      .Key("format").String(log.format)
      .Key("level").String(log.level)
      .Key("output").String(log.output)
      .Key("dir").String(log.dir)
      .Key("retention_hours").Int(log.retention_hours)
      .Key("rotation_interval").String(log.rotation_interval)
      .Key("max_file_bytes").Int(log.max_file_bytes)
      .Key("max_total_bytes").Int(log.max_total_bytes)
      .EndObject();

  // A false early_access is written out, unlike a false auto_routing, which is omitted.
  w.Key("update").BeginObject().Key("early_access").Bool(config.update.early_access);
  if (!config.update.feed_override.empty()) {
    w.Key("feed_override").String(config.update.feed_override);
  }
  w.EndObject();

  w.Key("window")
      .BeginObject()
      .Key("use_system_title_bar").Bool(config.window.use_system_title_bar)
      .EndObject();
  w.Key("diagnostics")
      .BeginObject()
      .Key("interaction_flight_recorder").Bool(config.diagnostics.interaction_flight_recorder)
      .EndObject();
  w.Key("source").String(config.source);
  if (!config.unknown_keys.empty()) WriteStrings(w.Key("unknown_keys"), config.unknown_keys);

  w.EndObject();
}

}  // namespace brindlex::config
