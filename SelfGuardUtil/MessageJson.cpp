#include "SelfGuardUtil/MessageJson.h"

#include <json/reader.h>

#include <exception>
#include <memory>

namespace {

// Server and hub bodies may carry comments.
constexpr char kReaderAllowComments[] = "allowComments";

}  // namespace

// Edge: a call into jsoncpp, which throws on input nested beyond its stack limit.
bool ParseJsonObjectMessage(const std::string& text, Json::Value& root) noexcept
{
    try {
        Json::CharReaderBuilder builder;
        builder[kReaderAllowComments] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors) &&
               root.isObject();
    } catch (const std::exception&) {
        return false;
    }
}

const Json::Value* FindJsonMember(const Json::Value& object, const std::string& key)
{
    return object.isObject() ? object.find(key.data(), key.data() + key.size()) : nullptr;
}

const Json::Value* FindJsonObject(const Json::Value& object, const std::string& key)
{
    const Json::Value* member = FindJsonMember(object, key);
    return member != nullptr && member->isObject() ? member : nullptr;
}
