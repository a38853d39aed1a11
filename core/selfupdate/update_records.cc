#include "core/selfupdate/update_records.h"

namespace brindlex::selfupdate {

Error DecodeJson(const json::Value& v, Build& out) {
  json::ObjectReader r(v, "Build");
  r.Field("tag", out.tag).Field("commit", out.commit).Field("build_time", out.build_time);
  return r.Finish();
}

Error DecodeJson(const json::Value& v, Policy& out) {
  json::ObjectReader r(v, "Policy");
  r.Field("feed", out.feed)
      .Field("fallback_feed", out.fallback_feed)
      .Field("cloud_base_url", out.cloud_base_url)
      .Field("locale", out.locale)
      .Field("early_access", out.early_access)
      .Field("bucket_dir", out.bucket_dir)
      .Field("bucket", out.bucket)
      .Field("team", out.team)
      .Field("arch", out.arch)
      .Field("test_root", out.test_root);
  return r.Finish();
}

void WriteJson(json::Writer& w, const Build& build) {
  w.BeginObject()
      .Key("tag").String(build.tag)
      .Key("commit").String(build.commit)
      .Key("build_time").String(build.build_time)
      .EndObject();
}

}  // namespace brindlex::selfupdate
