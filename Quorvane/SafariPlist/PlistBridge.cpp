#include "SafariPlist/PlistBridge.hpp"

#include <cerrno>

#include "Platform/AtomicFile.hpp"
#include "Platform/Paths.hpp"
#include "Platform/PropertyListSerialization.hpp"

namespace quorvane {

using namespace safari_keys;

namespace {

std::optional<std::string> stringField(const PlistDictionary& item, std::string_view key) {
    const PlistValue* value = item.find(key);
    if (value == nullptr) {
        return std::nullopt;
    }
    if (auto text = value->string()) {
        return std::string(*text);
    }
    return std::nullopt;
}

std::optional<std::string> uriTitle(const PlistDictionary& item) {
    const PlistValue* uri = item.find(kUriDictionary);
    if (uri == nullptr || uri->dictionary() == nullptr) {
        return std::nullopt;
    }
    return stringField(*uri->dictionary(), kUriTitle);
}

bool isValidEmptyRoot(const PlistDictionary& root) {
    if (root.empty()) {
        return false;
    }
    for (const auto& entry : root) {
        if (!PlistBridge::knownEmptyRootKeys().contains(entry.key.view())) {
            return false;
        }
    }
    const PlistValue* type = root.find(kType);
    const PlistValue* version = root.find(kFileVersion);
    return type != nullptr && type->string() == kTypeList && version != nullptr && version->integer() == 1;
}

}  // namespace

PlistBridge::PlistBridge(std::optional<std::filesystem::path> bookmarksPath,
                         std::shared_ptr<PlistWriteSafetySubsystem> writeSubsystem)
    : bookmarksPath_(bookmarksPath ? std::move(*bookmarksPath) : safariBookmarksPath()),
      writeSubsystem_(std::move(writeSubsystem)) {}

PlistBridge::~PlistBridge() = default;

const std::set<std::string, std::less<>>& PlistBridge::knownEmptyRootKeys() {
    static const std::set<std::string, std::less<>> keys{std::string(kSync), std::string(kTitle),
                                                         std::string(kFileVersion), std::string(kType),
                                                         std::string(kUuid)};
    return keys;
}

const PlistArray* PlistBridge::itemArray(const PlistValue* children) {
    const PlistArray* items = children != nullptr ? children->array() : nullptr;
    if (items == nullptr) {
        return nullptr;
    }
    for (const PlistValue& item : *items) {
        if (item.dictionary() == nullptr) {
            return nullptr;
        }
    }
    return items;
}

std::vector<BookmarkNode> PlistBridge::readBookmarks() {
    int readError = 0;
    std::optional<std::string> bytes = readWholeFile(bookmarksPath_, &readError);
    if (!bytes) {
        if (readError == ENOENT) {
            return {};
        }
        throw BookmarkBridgeError::permissionDenied();
    }
    PlistValue root;
    try {
        root = PropertyListSerialization::read(*bytes);
    } catch (const PropertyListError&) {
        throw BookmarkBridgeError::decodingFailed();
    }
    bytes.reset();
    const PlistDictionary* dictionary = root.dictionary();
    if (dictionary == nullptr) {
        throw BookmarkBridgeError::decodingFailed();
    }
    if (const PlistValue* children = dictionary->find(kChildren)) {
        const PlistArray* items = itemArray(children);
        if (items == nullptr) {
            throw BookmarkBridgeError::decodingFailed();
        }
        BookmarkNode rootNode{kBookmarkRootId, "folder", ""};
        rootNode.children = parseTopLevel(*items);
        return {std::move(rootNode)};
    }
    if (isValidEmptyRoot(*dictionary)) {
        return {};
    }
    throw BookmarkBridgeError::decodingFailed();
}

// Unlike nested items, top-level items honour "ShouldOmitFromUI", fall back
// from an empty "Title" to the bookmark's title, and never get a generated id.
std::vector<BookmarkNode> PlistBridge::parseTopLevel(const PlistArray& items) {
    std::vector<BookmarkNode> nodes;
    nodes.reserve(items.size());
    for (const PlistValue& value : items) {
        const PlistDictionary& item = *value.dictionary();
        std::string type = stringField(item, kType).value_or("");
        if (type == kTypeProxy) {
            continue;
        }
        const PlistValue* omit = item.find(kShouldOmitFromUi);
        if (omit != nullptr && omit->boolean() == true) {
            continue;
        }
        if (type != kTypeLeaf && type != kTypeList) {
            continue;
        }
        std::string id = stringField(item, kUuid).value_or("");
        std::optional<std::string> title = stringField(item, kTitle);
        if (!title || title->empty()) {
            title = uriTitle(item);
        }
        nodes.push_back(makeNode(item, type == kTypeList, std::move(id), title.value_or(""), kBookmarkRootId,
                                 nodes.size()));
    }
    return nodes;
}

std::vector<BookmarkNode> PlistBridge::parseChildren(const PlistArray& children,
                                                     const std::string& parentId) {
    std::vector<BookmarkNode> nodes;
    nodes.reserve(children.size());
    for (const PlistValue& value : children) {
        const PlistDictionary* item = value.dictionary();
        if (item == nullptr) {
            continue;
        }
        std::string type = stringField(*item, kType).value_or("");
        if (type != kTypeLeaf && type != kTypeList) {
            continue;
        }
        std::optional<std::string> title = stringField(*item, kTitle);
        if (!title) {
            title = uriTitle(*item);
        }
        std::string text = title.value_or("");
        std::optional<std::string> id = stringField(*item, kUuid);
        if (!id) {
            id = "gen-" + text + "-" + stringField(*item, kUrlString).value_or("");
        }
        nodes.push_back(
            makeNode(*item, type == kTypeList, std::move(*id), std::move(text), parentId, nodes.size()));
    }
    return nodes;
}

BookmarkNode PlistBridge::makeNode(const PlistDictionary& item, bool isFolder, std::string id,
                                   std::string title, const std::string& parentId, std::size_t index) {
    BookmarkNode node{std::move(id), isFolder ? "folder" : "bookmark", std::move(title)};
    if (isFolder) {
        const PlistArray* items = itemArray(item.find(kChildren));
        node.children = items != nullptr ? parseChildren(*items, node.id) : std::vector<BookmarkNode>{};
    } else {
        node.url = stringField(item, kUrlString);
    }
    node.parentId = parentId;
    node.index = static_cast<std::int64_t>(index);
    return node;
}

PlistDictionary PlistBridge::loadPlistDictionary() {
    return loadSnapshot().root;
}

PlistBridge::Snapshot PlistBridge::loadSnapshot() const {
    std::optional<std::string> bytes = readWholeFile(bookmarksPath_);
    if (!bytes) {
        throw BookmarkBridgeError::permissionDenied();
    }
    PlistValue root = PropertyListSerialization::read(*bytes);
    PlistDictionary* dictionary = root.dictionary();
    if (dictionary == nullptr) {
        throw BookmarkBridgeError::decodingFailed();
    }
    return Snapshot{std::move(*bytes), std::move(*dictionary)};
}

}  // namespace quorvane
