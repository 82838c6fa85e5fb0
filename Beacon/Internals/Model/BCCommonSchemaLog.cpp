#include "Beacon/Internals/Model/BCCommonSchemaLog.h"

#include "Beacon/Internals/Model/BCModelHelpers.h"
#include "Beacon/Internals/Util/BCUtility.h"
#include "platform/data/json.h"

bool BCCommonSchemaLog::isValid() const { return timestamp().has_value() && ver_.has_value() && name_.has_value(); }

bool BCCommonSchemaLog::isEqual(const BCLog& other) const {
  const auto* log = dynamic_cast<const BCCommonSchemaLog*>(&other);
  if (log == nullptr || !BCAbstractLog::isEqual(other)) return false;
  return ver_ == log->ver_ && name_ == log->name_ && popSample_ == log->popSample_ && iKey_ == log->iKey_ &&
         flags_ == log->flags_ && cV_ == log->cV_ && BCSameRecord(ext_, log->ext_) && BCSameRecord(data_, log->data_);
}

BCJSONObject BCCommonSchemaLog::serializeToDictionary() const {
  BCJSONObject json = BCJSONObject::object();
  if (ver_) json["ver"] = *ver_;
  if (name_) json["name"] = *name_;
  if (auto time = timestamp()) json["time"] = BCUtility::dateToISO8601(*time);
  if (iKey_) json["iKey"] = *iKey_;
  if (flags_ != 0) json["flags"] = flags_;
  if (ext_) json["ext"] = ext_->serializeToDictionary();
  if (data_) {
    auto data = data_->serializeToDictionary();
    if (!data.is_null()) json["data"] = std::move(data);
  }
  return json;
}

void BCCommonSchemaLog::encode(platform::KeyedArchiver& out) const {
  BCAbstractLog::encode(out);
  out.encode("ver", ver_);
  out.encode("name", name_);
  out.encode("popSample", platform::Value(popSample_));
  out.encode("iKey", iKey_);
  out.encode("flags", platform::Value(flags_));
  out.encode("cV", cV_);
  out.encode("ext", ext_);
  out.encode("data", data_);
}

void BCCommonSchemaLog::decode(platform::KeyedUnarchiver& in) {
  BCAbstractLog::decode(in);
  ver_ = in.decodeString("ver");
  name_ = in.decodeString("name");
  popSample_ = in.decodeDouble("popSample").value_or(0);
  iKey_ = in.decodeString("iKey");
  flags_ = in.decodeInt64("flags").value_or(0);
  cV_ = in.decodeString("cV");
  ext_ = in.decodeObject<BCCSExtensions>("ext");
  data_ = in.decodeObject<BCCSData>("data");
}
