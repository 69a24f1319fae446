/*
 * Implements CommandCall, which holds one call's name, parsed JSON arguments and responder. Each
 * argument taker first finds the key through arg() and then checks its JSON type. A missing key
 * gives a "missing required key" error, and a wrong type gives an "invalid args" error naming both
 * the key and the command.
 */
#include "commands/command.hpp"

namespace tavelin::desktop {

CommandCall::CommandCall(std::string_view name, ShellHost& host, const ParsedJson& args, Responder respond)
    : name_(name), host_(host), args_(args), respond_(std::move(respond)) {}

Error CommandCall::invalid(const char* key, const std::string& why) const {
    return Error("invalid args `" + std::string(key) + "` for command `" + std::string(name_) + "`: " + why);
}

// Arguments that are not a JSON object behave like an object that lacks every key.
Result<const Json*> CommandCall::arg(const char* key) const {
    if (args_.value.is_object()) {
        if (const auto it = args_.value.find(key); it != args_.value.end()) return &*it;
    }
    return Error("command " + std::string(name_) + " missing required key " + key);
}

Result<std::string> CommandCall::string_arg(const char* key) const {
    auto v = arg(key);
    if (!v) return std::move(v).error();
    if (!(*v)->is_string()) return invalid(key, "invalid type: " + describe_json(**v) + ", expected a string");
    return (*v)->get<std::string>();
}

Result<bool> CommandCall::bool_arg(const char* key) const {
    auto v = arg(key);
    if (!v) return std::move(v).error();
    if (!(*v)->is_boolean()) return invalid(key, "invalid type: " + describe_json(**v) + ", expected a boolean");
    return (*v)->get<bool>();
}

Result<std::vector<std::string>> CommandCall::string_list_arg(const char* key) const {
    auto v = arg(key);
    if (!v) return std::move(v).error();
    if (!(*v)->is_array()) return invalid(key, "invalid type: " + describe_json(**v) + ", expected a sequence");
    std::vector<std::string> out;
    for (const auto& item : **v) {
        // A single non-string element rejects the whole list. For example, ["a", 3] fails on the
        // 3, and the error names the key.
        if (!item.is_string()) return invalid(key, "invalid type: " + describe_json(item) + ", expected a string");
        out.push_back(item.get<std::string>());
    }
    return out;
}

Result<JobRecipe> CommandCall::recipe_arg(const char* key) const {
    auto v = arg(key);
    if (!v) return std::move(v).error();
    // The reader receives the value together with the keys found repeated under that argument's
    // JSON pointer, for example "/recipe" for the key recipe. Any reader error is rewrapped as an
    // invalid-args error.
    auto r = JobRecipe::read(**v, args_.repeated_keys("/" + std::string(key)));
    if (!r) return invalid(key, r.error().to_string());
    return r;
}

Responder CommandCall::defer() {
    deferred_ = true;
    // The responder is moved out, so defer() is meant to be called once per call. deferred_ tells
    // the dispatcher not to answer the call itself.
    return std::move(respond_);
}

}  // namespace tavelin::desktop
