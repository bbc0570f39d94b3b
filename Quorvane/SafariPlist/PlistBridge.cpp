/*
 * Turns Safari's bookmarks file into a tree of BookmarkNode values. readBookmarks opens the file
 * with a size cap, reads it whole and parses it as a property list. It maps the root "Children"
 * array into one synthetic root folder whose children come from parseTopLevel, and nested items
 * come from parseChildren, which recurses through addNode. ItemKeys gathers the keys of one item
 * in a single walk, so each item dictionary is scanned once. Failures to open, read or parse
 * become BookmarkBridgeError values whose cause phrase reads after the file's path, and
 * loadSnapshot hands the changes the bytes and root dictionary they start from.
 */
#include "SafariPlist/PlistBridge.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "Platform/AtomicFile.hpp"
#include "Platform/BackgroundRelease.hpp"
#include "Platform/BinaryPropertyList.hpp"
#include "Platform/Paths.hpp"
#include "Platform/PropertyListSerialization.hpp"
#include "Platform/XmlPropertyList.hpp"

namespace quorvane {

using namespace safari_keys;

namespace {

// Gives the text of a string value, and an empty view for null or any other type, so callers
// cannot tell a missing key from an empty string here; isText makes that distinction.
std::string_view textOf(const PlistValue* value) {
    if (value == nullptr) {
        return {};
    }
    const PlistBytes* bytes = value->bytes();
    return bytes != nullptr && value->type() == PlistType::String ? bytes->view() : std::string_view();
}

// Unlike textOf, this tells a present but empty string from an absent or non-string value, which
// decides where parseChildren takes its title from.
bool isText(const PlistValue* value) {
    return value != nullptr && value->type() == PlistType::String;
}

// A root without "Children" is an empty bookmarks file only when it is non-empty, every key is a
// known one, the type is the list type and the version is the integer 1. For example
// {WebBookmarkType: WebBookmarkTypeList, WebBookmarkFileVersion: 1} passes, while one extra key or
// an empty dictionary fails.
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

// What keeps a file from being read, in words that follow its path.
std::string unopenableCause(int error, std::string_view failed = "could not be opened") {
    // EFBIG names the same cap that was passed to the open and read. For example, with the default
    // wording an error with no case of its own reads "could not be opened: " followed by the
    // system's message for that error.
    switch (error) {
        case EISDIR:
            return "is a directory";
        case EINVAL:
            return "is not a regular file";
        case EFBIG:
            return fmt::format("is larger than {} bytes", kMaxBookmarksFileBytes);
        default:
            return fmt::format("{}: {}", failed, std::strerror(error));
    }
}

// The checks run in this order, so zero bytes always read "is empty" whatever the parser said, and
// a truncated binary or XML file reads "is cut short" before any header test.
std::string unparsableCause(std::string_view bytes, const PropertyListError& error) {
    if (bytes.empty()) {
        return "is empty";
    }
    if (error.isCutShort()) {
        return "is cut short";
    }
    // Text that is no well-formed old-style property list is, in practice,
    // any other text.
    if (!BinaryPropertyList::hasBinaryHeader(bytes) && !XmlPropertyList::hasXmlHeader(bytes)) {
        return "is not a property list";
    }
    return "is a damaged property list";
}

}  // namespace

// The keys of an item that the reader looks at, found in one walk over its
// entries (a parsed dictionary holds each key once).
struct PlistBridge::ItemKeys {
    // These point into the item dictionary passed to the constructor and stay valid only while
    // that dictionary lives.
    const PlistValue* type = nullptr;
    const PlistValue* uuid = nullptr;
    const PlistValue* title = nullptr;
    const PlistValue* uriDictionary = nullptr;
    const PlistValue* urlString = nullptr;
    const PlistValue* children = nullptr;
    const PlistValue* shouldOmit = nullptr;

    explicit ItemKeys(const PlistDictionary& item) {
        for (const PlistDictionary::Entry& entry : item) {
            const std::string_view key = entry.key.view();
            const PlistValue* value = &entry.value;
            // Switching on the key's length first costs most keys one integer compare. The type
            // and UUID keys share one case, and this assert keeps them sharing it; the other
            // lengths are all distinct, so each case compares at most two strings.
            static_assert(kType.size() == kUuid.size());
            switch (key.size()) {
                case kType.size():
                    if (key == kType) {
                        type = value;
                    } else if (key == kUuid) {
                        uuid = value;
                    }
                    break;
                case kTitle.size():
                    if (key == kTitle) {
                        title = value;
                    }
                    break;
                case kUriDictionary.size():
                    if (key == kUriDictionary) {
                        uriDictionary = value;
                    }
                    break;
                case kUrlString.size():
                    if (key == kUrlString) {
                        urlString = value;
                    }
                    break;
                case kChildren.size():
                    if (key == kChildren) {
                        children = value;
                    }
                    break;
                case kShouldOmitFromUi.size():
                    if (key == kShouldOmitFromUi) {
                        shouldOmit = value;
                    }
                    break;
                default:
                    break;
            }
        }
    }

    // The "title" text of the "URIDictionary", or nothing.
    const PlistValue* uriTitle() const {
        // Any value under "title" is returned, not only text; callers pass it through textOf.
        const PlistDictionary* uri = uriDictionary != nullptr ? uriDictionary->dictionary() : nullptr;
        return uri != nullptr ? uri->find(kUriTitle) : nullptr;
    }
};

// A null pipeline is kept as null here and filled on the first change by writeSubsystem().
PlistBridge::PlistBridge(std::optional<std::filesystem::path> bookmarksPath,
                         std::shared_ptr<PlistWriteSafetySubsystem> writeSubsystem)
    : bookmarksPath_(bookmarksPath ? std::move(*bookmarksPath) : safariBookmarksPath()),
      writeSubsystem_(std::move(writeSubsystem)) {}

PlistBridge::~PlistBridge() = default;

const std::set<std::string, std::less<>>& PlistBridge::knownEmptyRootKeys() {
    // Built once on first use. std::less<> lets isValidEmptyRoot look keys up by string_view
    // without building a std::string.
    static const std::set<std::string, std::less<>> keys{std::string(kSync), std::string(kTitle),
                                                         std::string(kFileVersion), std::string(kType),
                                                         std::string(kUuid)};
    return keys;
}

// The check is all or nothing: one non-dictionary entry rejects the whole array. An empty array is
// accepted.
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
    std::optional<ReadableFile> file = ReadableFile::open(bookmarksPath_, &readError, kMaxBookmarksFileBytes);
    if (!file) {
        // A missing file is not an error: it reads as no bookmarks at all.
        if (readError == ENOENT) {
            return {};
        }
        // Only a refused opening is a lack of permission. Anything else in
        // the file's place (a directory, a FIFO, a device) or a file far
        // larger than any bookmarks file is an error the reader gets past: it
        // reads the file again once it is back.
        if (readError == EACCES || readError == EPERM) {
            throw BookmarkBridgeError::permissionDenied();
        }
        throw BookmarkBridgeError::decodingFailed(unopenableCause(readError));
    }
    std::optional<std::string> bytes = readWholeFile(*file, &readError, kMaxBookmarksFileBytes);
    // The descriptor is closed before parsing, which can take long on a large file.
    file.reset();
    if (!bytes) {
        throw BookmarkBridgeError::decodingFailed(unopenableCause(readError, "could not be read"));
    }
    PlistValue root;
    try {
        root = PropertyListSerialization::read(*bytes);
    } catch (const PropertyListError& error) {
        throw BookmarkBridgeError::decodingFailed(unparsableCause(*bytes, error));
    }
    // The sync engine's pass waits for this read: the bytes and the parsed file
    // of a large file take as long to free as the nodes take to build, so they
    // are freed beside the pass.
    releaseInBackground(std::move(*bytes));
    const PlistDictionary* dictionary = root.dictionary();
    if (dictionary == nullptr) {
        throw BookmarkBridgeError::decodingFailed("is a property list without a dictionary at its root");
    }
    // Once "Children" is present, an unusable value is an error and never falls through to the
    // empty-file test below.
    if (const PlistValue* children = dictionary->find(kChildren)) {
        const PlistArray* items = itemArray(children);
        if (items == nullptr) {
            throw BookmarkBridgeError::decodingFailed(
                "is a property list whose \"Children\" is not a list of items");
        }
        // The forest always has exactly one node, a synthetic folder with kBookmarkRootId and no
        // parentId or index; the file's top-level items hang under it.
        std::vector<BookmarkNode> forest(1);
        BookmarkNode& rootNode = forest.front();
        rootNode.id = kBookmarkRootId;
        rootNode.type = "folder";
        rootNode.children = parseTopLevel(*items);
        // Freed only after parseTopLevel, because the views taken through textOf point into this
        // tree until addNode copies them.
        releaseInBackground(std::move(root));
        return forest;
    }
    if (isValidEmptyRoot(*dictionary)) {
        return {};
    }
    throw BookmarkBridgeError::decodingFailed(
        "is a property list without \"Children\" that is not an empty bookmarks file");
}

// Unlike nested items, top-level items honour "ShouldOmitFromUI", fall back
// from an empty "Title" to the bookmark's title, and never get a generated id.
std::vector<BookmarkNode> PlistBridge::parseTopLevel(const PlistArray& items) {
    std::vector<BookmarkNode> nodes;
    nodes.reserve(items.size());
    for (const PlistValue& value : items) {
        const ItemKeys keys(*value.dictionary());
        const std::string_view type = textOf(keys.type);
        // Proxy items, items whose "ShouldOmitFromUI" is the boolean true, and items of any other
        // type are skipped. addNode numbers the kept ones from the vector's size, so [proxy, leaf,
        // leaf] gives indices 0 and 1.
        if (type == kTypeProxy) {
            continue;
        }
        if (keys.shouldOmit != nullptr && keys.shouldOmit->boolean() == true) {
            continue;
        }
        if (type != kTypeLeaf && type != kTypeList) {
            continue;
        }
        std::string_view title = textOf(keys.title);
        // A missing, non-string or empty "Title" all fall back to the "URIDictionary" title.
        if (title.empty()) {
            title = textOf(keys.uriTitle());
        }
        // A top-level item without a string UUID gets the empty string as its id.
        addNode(nodes, keys, type == kTypeList, std::string(textOf(keys.uuid)), title, kBookmarkRootId);
    }
    return nodes;
}

std::vector<BookmarkNode> PlistBridge::parseChildren(const PlistArray& children,
                                                     const std::string& parentId) {
    std::vector<BookmarkNode> nodes;
    nodes.reserve(children.size());
    for (const PlistValue& value : children) {
        const PlistDictionary* item = value.dictionary();
        // itemArray has already rejected arrays with non-dictionary entries, but parseChildren is
        // public and virtual, so it may be handed any array.
        if (item == nullptr) {
            continue;
        }
        const ItemKeys keys(*item);
        const std::string_view type = textOf(keys.type);
        if (type != kTypeLeaf && type != kTypeList) {
            continue;
        }
        // A string "Title", even an empty one, wins here; only a missing or non-string one falls
        // back to the bookmark's title.
        const std::string_view title = isText(keys.title) ? textOf(keys.title) : textOf(keys.uriTitle());
        std::string id;
        if (isText(keys.uuid)) {
            id = textOf(keys.uuid);
        } else {
            const std::string_view url = textOf(keys.urlString);
            id.reserve(title.size() + url.size() + 5);
            // The 5 reserved bytes cover "gen-" and "-". For example, title "News" with URL "a/b"
            // gives "gen-News-a/b", so two items without UUIDs that share a title and URL get the
            // same id.
            id.append("gen-").append(title).append("-").append(url);
        }
        addNode(nodes, keys, type == kTypeList, std::move(id), title, parentId);
    }
    return nodes;
}

// Built in place, each text copied once from the parsed file: a large file
// has hundreds of thousands of nodes.
void PlistBridge::addNode(std::vector<BookmarkNode>& nodes, const ItemKeys& keys, bool isFolder,
                          std::string id, std::string_view title, const std::string& parentId) {
    // The index is taken before the node is added, so it counts only the nodes already kept in
    // this vector. The reference below stays valid because the recursion fills a separate vector.
    const auto index = static_cast<std::int64_t>(nodes.size());
    BookmarkNode& node = nodes.emplace_back();
    node.id = std::move(id);
    node.type = isFolder ? "folder" : "bookmark";
    node.title = title;
    if (isFolder) {
        const PlistArray* items = itemArray(keys.children);
        // A folder whose "Children" is missing or unusable still gets an empty list, which keeps
        // it apart from a bookmark, whose children stay unset.
        node.children = items != nullptr ? parseChildren(*items, node.id) : std::vector<BookmarkNode>{};
    } else if (isText(keys.urlString)) {
        node.url.emplace(textOf(keys.urlString));
    }
    node.parentId.emplace(parentId);
    node.index = index;
}

PlistDictionary PlistBridge::loadPlistDictionary() {
    return loadSnapshot().root;
}

PlistBridge::Snapshot PlistBridge::loadSnapshot() const {
    // With no error out-parameter, every failure to read, a missing file included, is reported as
    // permissionDenied.
    std::optional<std::string> bytes = readWholeFile(bookmarksPath_, nullptr, kMaxBookmarksFileBytes);
    if (!bytes) {
        throw BookmarkBridgeError::permissionDenied();
    }
    // Parser errors are not converted here: PropertyListError reaches the caller.
    PlistValue root = PropertyListSerialization::read(*bytes);
    PlistDictionary* dictionary = root.dictionary();
    if (dictionary == nullptr) {
        throw BookmarkBridgeError::decodingFailed();
    }
    return Snapshot{std::move(*bytes), std::move(*dictionary)};
}

}  // namespace quorvane
