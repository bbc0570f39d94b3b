/*
 * Runs the bundled grouping script in an embedded Duktape heap and turns its answer into a
 * GroupingResult. The constructor creates the heap, checks that the script file is well-formed
 * UTF-8, then evaluates the script followed by the adapter; any failure destroys the heap before
 * the exception leaves. computeGrouping serializes the roots and devices to JSON text on the
 * caller's thread, then on the serial queue calls the adapter with the JSON decoded back into
 * script values. The adapter's result is JSON-encoded, its surrogate halves are repaired, and it
 * is parsed into a GroupingResult. Errors that duk_safe_call catches are kept as text in
 * lastException_, and takeException moves that text into the thrown message.
 */
#include "Join/SafariDeviceGrouping.hpp"

#include <duktape.h>

#include <cstdlib>

#include "Platform/AtomicFile.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/Log.hpp"

namespace quorvane {

namespace {

// Our adapter between the script and the program, evaluated after the script.
// The engine has neither Map nor Array.from nor Object.fromEntries, so the
// script's collections are arrays (or array-likes) and arrays of [key, value]
// pairs. A collection that is missing or of another kind comes back missing,
// which the program reports as a malformed result.
constexpr const char* kAdapterSource = R"JS(
function __quorvane_computeGrouping(roots, devices, localId, opts) {
    function listOf(value) {
        if (value === null || typeof value !== 'object' || typeof value.length !== 'number') {
            return undefined;
        }
        var list = [];
        for (var i = 0; i < value.length; i++) {
            list.push(value[i]);
        }
        return list;
    }
    function objectOf(entries, valueOf) {
        var list = listOf(entries);
        if (list === undefined) {
            return undefined;
        }
        var result = {};
        for (var i = 0; i < list.length; i++) {
            var entry = list[i];
            if (entry === null || typeof entry !== 'object') {
                return undefined;
            }
            Object.defineProperty(result, String(entry[0]),
                {value: valueOf(entry), writable: true, enumerable: true, configurable: true});
        }
        return result;
    }
    var r = DeviceGrouping.getCloudSyncRootGroupingInfo(roots, devices, localId, opts);
    return {
        visibleFolderIds: listOf(r.visibleFolderIds),
        hiddenFolderIds: listOf(r.hiddenFolderIds),
        folderLabels: objectOf(r.folderLabels, function (e) { return e[1]; }),
        deviceTooltips: objectOf(r.deviceLabels || [], function (e) {
            return DeviceGrouping.cloudSourceTooltip(e[0], r);
        }),
        folderTooltips: objectOf(r.folderTooltips, function (e) { return e[1]; }),
        localBrowserSyncInfo: r.localBrowserSyncInfo
    };
}
)JS";

// Created on first use and shared by every grouping.
const Logger& groupingLog() {
    static const Logger logger("SafariDeviceGrouping");
    return logger;
}

// Duktape calls this for errors that no protected call catches; it must not return, so the process
// aborts after logging.
[[noreturn]] void engineFatal(void*, const char* message) {
    groupingLog().fault("JavaScript engine fatal error: {}", message != nullptr ? message : "(none)");
    std::abort();
}

// Everything below runs inside duk_safe_call: the engine reports errors by
// longjmp, so these functions hold nothing that needs a destructor.

struct SourceText {
    const char* text;
    std::size_t size;
    // The name the compiled code carries in the engine's error messages.
    const char* fileName;
};

// Compiles the text as global code and runs it. It returns no value; when it fails, the thrown
// value is what evaluate finds on top of the stack.
duk_ret_t evaluateSource(duk_context* context, void* data) {
    const auto* source = static_cast<const SourceText*>(data);
    duk_push_lstring(context, source->text, source->size);
    duk_push_string(context, source->fileName);
    duk_compile(context, 0);
    duk_call(context, 0);
    return 0;
}

// Pointers to strings owned by computeOnQueue's frame, so the safe call holds no object with a
// destructor.
struct AdapterArguments {
    const std::string* roots;
    const std::string* devices;
    const std::string* localId;
    bool groupSyncedBrowsers;
};

// Replaces the pushed string with the value it decodes to; text that is not JSON throws inside the
// safe call.
void pushJson(duk_context* context, const std::string& text) {
    duk_push_lstring(context, text.data(), text.size());
    duk_json_decode(context, -1);
}

// Leaves the adapter function, roots, devices, localId and an options object on the stack.
// duk_call(4) replaces them with the adapter's result, and returning 1 hands that result to
// duk_safe_call. A missing adapter global makes duk_call throw, which the safe call catches.
duk_ret_t callAdapter(duk_context* context, void* data) {
    const auto* arguments = static_cast<const AdapterArguments*>(data);
    duk_get_global_string(context, SafariDeviceGrouping::kAdapterFunctionName);
    pushJson(context, *arguments->roots);
    pushJson(context, *arguments->devices);
    duk_push_lstring(context, arguments->localId->data(), arguments->localId->size());
    duk_push_object(context);
    duk_push_boolean(context, arguments->groupSyncedBrowsers ? 1 : 0);
    duk_put_prop_string(context, -2, "groupSyncedBrowsers");
    duk_call(context, 4);
    return 1;
}

// Takes the adapter result as its only argument and replaces it with its JSON text; a value with
// no JSON form yields a non-string, which computeOnQueue checks for.
duk_ret_t encodeResult(duk_context* context, void*) {
    duk_json_encode(context, -1);
    return 1;
}

// The engine keeps characters beyond the Basic Multilingual Plane that a script
// builds from surrogate escapes as two encoded halves. Join such pairs into
// proper UTF-8 and replace a lone half, so that a label survives the trip.
std::string repairSurrogates(std::string_view text) {
    // True when a three-byte encoded surrogate starts at i: lead byte 0xED, second byte within
    // [low, high] and the third byte inside the text. High halves have second bytes 0xA0–0xAF and
    // low halves 0xB0–0xBF.
    auto half = [&](std::size_t i, unsigned char low, unsigned char high) {
        return i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
               static_cast<unsigned char>(text[i + 1]) >= low &&
               static_cast<unsigned char>(text[i + 1]) <= high;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Only a high half directly followed by a low half forms a pair.
        if (half(i, 0xA0, 0xAF) && half(i + 3, 0xB0, 0xBF)) {
            // The second byte's low nibble gives the top 4 bits of the half and the third byte
            // gives 6 more. For ED A0 BD ED B8 80, high = 0x3D and low = 0x200, so codePoint =
            // 0x10000 + 0xF400 + 0x200 = 0x1F600, which is written as F0 9F 98 80.
            unsigned high = ((static_cast<unsigned char>(text[i + 1]) & 0x0F) << 6) |
                            (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            unsigned low = ((static_cast<unsigned char>(text[i + 4]) & 0x0F) << 6) |
                           (static_cast<unsigned char>(text[i + 5]) & 0x3F);
            unsigned codePoint = 0x10000 + (high << 10) + low;
            out += static_cast<char>(0xF0 | (codePoint >> 18));
            out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (codePoint & 0x3F));
            i += 6;
        } else if (half(i, 0xA0, 0xBF)) {
            out += "\xEF\xBF\xBD";
            i += 3;
        } else {
            out += text[i];
            ++i;
        }
    }
    return out;
}

// Accepts only shortest-form UTF-8 for scalar values. Leads C0, C1 and F5–FF are rejected, as are
// E0 with a second byte below A0, ED above 9F (surrogates), F0 below 90 and F4 above 8F (beyond
// U+10FFFF).
bool isWellFormedUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        unsigned char lead = byte(i);
        std::size_t length;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The length check comes first, so byte() never reads past the end of the text.
        if (i + length > text.size() || byte(i + 1) < low || byte(i + 1) > high) {
            return false;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// No object gives nullopt. A single non-string value rejects the whole map instead of dropping
// that one entry.
std::optional<std::map<std::string, std::string>> stringMap(const json::value* value) {
    const json::object* object = jsonObject(value);
    if (object == nullptr) {
        return std::nullopt;
    }
    std::map<std::string, std::string> map;
    for (const auto& [key, element] : *object) {
        auto text = jsonString(&element);
        if (!text) {
            return std::nullopt;
        }
        map[std::string(key)] = std::move(*text);
    }
    return map;
}

[[noreturn]] void malformed() {
    throw SafariDeviceGroupingException(SafariDeviceGroupingError::resultMalformed);
}

// visibleFolderIds, hiddenFolderIds, folderLabels and folderTooltips are required: one missing or
// of the wrong type makes the whole result malformed. deviceTooltips falls back to an empty map
// instead.
GroupingResult readResult(const std::string& encoded) {
    auto parsed = parseJson(repairSurrogates(encoded));
    if (!parsed || !parsed->is_object()) {
        malformed();
    }
    const json::object& object = parsed->get_object();
    auto visible = jsonStringArray(object, "visibleFolderIds");
    auto hidden = jsonStringArray(object, "hiddenFolderIds");
    auto labels = stringMap(jsonField(object, "folderLabels"));
    auto folderTooltips = stringMap(jsonField(object, "folderTooltips"));
    if (!visible || !hidden || !labels || !folderTooltips) {
        malformed();
    }
    GroupingResult result;
    // Duplicate ids collapse, and the script's order is lost.
    result.visibleFolderIds = std::set<std::string>(visible->begin(), visible->end());
    result.hiddenFolderIds = std::set<std::string>(hidden->begin(), hidden->end());
    result.folderLabels = std::move(*labels);
    result.folderTooltips = std::move(*folderTooltips);
    result.deviceTooltips =
        stringMap(jsonField(object, "deviceTooltips")).value_or(std::map<std::string, std::string>{});
    // The info is kept only when syncedCount is an integer and tooltip is a string; otherwise it
    // stays absent.
    if (const json::object* info = jsonObject(object, "localBrowserSyncInfo")) {
        auto count = jsonInt(*info, "syncedCount");
        auto tooltip = jsonString(*info, "tooltip");
        if (count && tooltip) {
            result.localBrowserSyncInfo = LocalBrowserSyncInfo{*count, std::move(*tooltip)};
        }
    }
    return result;
}

}  // namespace

SafariDeviceGrouping::SafariDeviceGrouping(std::optional<std::filesystem::path> resourcesDirectory) {
    // A nonzero injected fault skips creating the heap, leaving context_ null so that the
    // constructor throws below. The null allocator arguments select the engine's default
    // allocator.
    if (FaultInjection::check("SafariDeviceGrouping.createContext") == 0) {
        context_ = duk_create_heap(nullptr, nullptr, nullptr, nullptr, engineFatal);
    }
    if (context_ == nullptr) {
        throw SafariDeviceGroupingException(SafariDeviceGroupingError::evaluationFailed,
                                            "JSContext could not be constructed");
    }
    // A throwing constructor runs no destructor, so the heap is destroyed here before the
    // exception is rethrown.
    try {
        std::optional<std::string> script;
        if (resourcesDirectory) {
            script = readWholeFile(*resourcesDirectory / kScriptFileName);
        }
        // A missing directory, an unreadable file and ill-formed UTF-8 are all reported as
        // resourceMissing.
        if (!script || !isWellFormedUtf8(*script)) {
            throw SafariDeviceGroupingException(SafariDeviceGroupingError::resourceMissing);
        }
        evaluate(*script, kScriptFileName);
        // takeException also clears the text, so the check after the adapter sees only the
        // adapter's own failure.
        if (auto text = takeException()) {
            throw SafariDeviceGroupingException(SafariDeviceGroupingError::evaluationFailed,
                                                "DeviceGrouping.js failed to evaluate: " + *text);
        }
        evaluate(kAdapterSource, "adapter");
        if (auto text = takeException()) {
            throw SafariDeviceGroupingException(SafariDeviceGroupingError::evaluationFailed,
                                                "Shim evaluation failed: " + *text);
        }
    } catch (...) {
        destroyContext();
        throw;
    }
}

SafariDeviceGrouping::~SafariDeviceGrouping() {
    // A compute holds the caller until it is done, so nothing runs on the queue now.
    destroyContext();
}

// Nulls the pointer, so a second call does nothing.
void SafariDeviceGrouping::destroyContext() {
    if (context_ != nullptr) {
        duk_destroy_heap(context_);
        context_ = nullptr;
    }
}

// On failure the thrown value is on top of the stack when recordException runs. The stack is then
// emptied, so every call starts from an empty stack.
void SafariDeviceGrouping::evaluate(const std::string& source, const char* fileName) {
    SourceText text{source.data(), source.size(), fileName};
    if (duk_safe_call(context_, evaluateSource, &text, 0, 1) != DUK_EXEC_SUCCESS) {
        recordException();
    }
    duk_set_top(context_, 0);
}

void SafariDeviceGrouping::recordException() {
    // The thrown value is on top of the stack. Its string conversion names it
    // ("TypeError: ..."); `throw undefined` leaves nothing to name.
    if (duk_is_undefined(context_, -1)) {
        lastException_ = "unknown JS exception";
        return;
    }
    duk_size_t length = 0;
    // The safe conversion cannot throw even if the value's own toString throws. The text is copied
    // before the stack is cleared, because it belongs to the engine.
    const char* text = duk_safe_to_lstring(context_, -1, &length);
    lastException_ =
        text != nullptr ? repairSurrogates(std::string_view(text, length)) : "unknown JS exception";
}

// Moving out of an optional leaves it engaged with an empty string, so the reset is what makes the
// next check see nothing.
std::optional<std::string> SafariDeviceGrouping::takeException() {
    std::optional<std::string> text = std::move(lastException_);
    lastException_.reset();
    return text;
}

// The JSON texts are built before the queue is entered. sync waits for the work, so the lambda's
// references to locals stay valid.
GroupingResult SafariDeviceGrouping::computeGrouping(const std::vector<json::object>& roots,
                                                     const json::object& devices, const std::string& localId,
                                                     bool groupSyncedBrowsers) {
    json::array rootArray;
    rootArray.reserve(roots.size());
    for (const json::object& root : roots) {
        rootArray.push_back(root);
    }
    std::string rootsJson = serializeJson(json::value(std::move(rootArray)));
    std::string devicesJson = serializeJson(devices);
    return queue_.sync([&] { return computeOnQueue(rootsJson, devicesJson, localId, groupSyncedBrowsers); });
}

GroupingResult SafariDeviceGrouping::computeOnQueue(const std::string& rootsJson,
                                                    const std::string& devicesJson,
                                                    const std::string& localId, bool groupSyncedBrowsers) {
    // A failed compute must not fail the next one with its stale text.
    lastException_.reset();
    AdapterArguments arguments{&rootsJson, &devicesJson, &localId, groupSyncedBrowsers};
    // Takes no stack arguments and leaves one value: the adapter's result on success, or the
    // thrown value on failure.
    if (duk_safe_call(context_, callAdapter, &arguments, 0, 1) != DUK_EXEC_SUCCESS) {
        recordException();
        duk_set_top(context_, 0);
        throw SafariDeviceGroupingException(SafariDeviceGroupingError::evaluationFailed,
                                            takeException().value_or("compute returned nil"));
    }
    // The result becomes data here; a value that cannot be (a cycle, a throwing
    // toJSON) is no result of the expected shape.
    std::optional<std::string> encoded;
    // Passes the adapter result left on the stack as the single argument. A throw or a non-string
    // result leaves encoded empty, which is reported as resultMalformed.
    if (duk_safe_call(context_, encodeResult, nullptr, 1, 1) == DUK_EXEC_SUCCESS &&
        duk_is_string(context_, -1)) {
        duk_size_t length = 0;
        // Copied into encoded before duk_set_top frees the engine's string.
        const char* text = duk_get_lstring(context_, -1, &length);
        encoded.emplace(text, length);
    }
    // The stack is emptied on both paths, so the next compute starts clean.
    duk_set_top(context_, 0);
    if (!encoded) {
        malformed();
    }
    return readResult(*encoded);
}

}  // namespace quorvane
