/*
 * Both public lookups rest on one private search, which gives nullptr for a missing member and for
 * one that is no string.
 */
#include "handlers/JsonHelper.h"

std::string CJsonHelper::GetStringByKey(const rapidjson::Document& document, const std::string& key)
{
    const rapidjson::Value* member = FindString(document, key);
    // The explicit length keeps text that follows an embedded NUL, where a plain C string copy
    // would stop.
    return member != nullptr ? std::string(member->GetString(), member->GetStringLength())
                             : std::string();
}

bool CJsonHelper::IsStringMember(const rapidjson::Document& document, const std::string& key)
{
    return FindString(document, key) != nullptr;
}

// RapidJSON asserts on a member lookup in anything but an object, so that is tested first.
const rapidjson::Value* CJsonHelper::FindString(const rapidjson::Document& document,
                                                const std::string& key)
{
    if (document.HasParseError() || !document.IsObject()) {
        return nullptr;
    }
    // StringRef borrows the key's bytes without copying them, so this name must not outlive key.
    const rapidjson::Value name(
        rapidjson::StringRef(key.data(), static_cast<rapidjson::SizeType>(key.size())));
    const rapidjson::Value::ConstMemberIterator member = document.FindMember(name);
    if (member == document.MemberEnd() || !member->value.IsString()) {
        return nullptr;
    }
    return &member->value;
}
