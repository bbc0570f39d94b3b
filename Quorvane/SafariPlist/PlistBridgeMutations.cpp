// The changes of PlistBridge: create, remove, update, move and their batches.

#include <algorithm>

#include "Platform/BackgroundRelease.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Uuid.hpp"
#include "SafariPlist/PlistBridge.hpp"
#include "SafariPlist/PlistTreeEditor.hpp"
#include "SafariPlist/PlistWriteSafetySubsystem.hpp"

namespace quorvane {

using namespace safari_keys;

namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double kSecondsFrom1970To2001 = 978307200.0;

// Returns a copy of the text. A missing key and a non-string value both give nullopt.
std::optional<std::string> stringOf(const PlistDictionary& item, std::string_view key) {
    const PlistValue* value = item.find(key);
    if (value != nullptr) {
        if (auto text = value->string()) {
            return std::string(*text);
        }
    }
    return std::nullopt;
}

// Gives null when the key is missing or its value is not a dictionary, so callers edit it only
// when it exists.
PlistDictionary* uriDictionary(PlistDictionary& item) {
    PlistValue* uri = item.find(kUriDictionary);
    return uri != nullptr ? uri->dictionary() : nullptr;
}

// Only an exact leaf type counts; a missing or different type makes callers report the item as a
// folder.
bool isLeaf(const PlistDictionary& item) {
    return stringOf(item, kType) == kTypeLeaf;
}

// The bookmark's title, else the folder's, else "".
std::string displayTitle(PlistDictionary& item) {
    // A string bookmark title wins even when empty; only its absence falls back to "Title".
    if (PlistDictionary* uri = uriDictionary(item)) {
        if (auto title = stringOf(*uri, kUriTitle)) {
            return *title;
        }
    }
    return stringOf(item, kTitle).value_or("");
}

// An engaged URL, even an empty one, makes a leaf whose title sits in a new "URIDictionary".
// Otherwise a folder is made with "Title" and an empty "Children". "dateAdded" counts from 2001,
// so nowSeconds 978307260 is stored as 60.
PlistValue newItem(const std::string& uuid, const std::string& title, const std::optional<std::string>& url,
                   double nowSeconds) {
    PlistDictionary item;
    item.set(kUuid, PlistValue::fromString(uuid));
    item.set(kDateAdded, PlistValue::fromDate(nowSeconds - kSecondsFrom1970To2001));
    if (url) {
        item.set(kType, PlistValue::fromString(kTypeLeaf));
        PlistDictionary uri;
        uri.set(kUriTitle, PlistValue::fromString(title));
        item.set(kUriDictionary, PlistValue(std::move(uri)));
        item.set(kUrlString, PlistValue::fromString(*url));
    } else {
        item.set(kType, PlistValue::fromString(kTypeList));
        item.set(kTitle, PlistValue::fromString(title));
        item.set(kChildren, PlistValue(PlistArray{}));
    }
    return PlistValue(std::move(item));
}

// The node's date is in milliseconds since 1970, so nowSeconds 1.5 gives 1500. A folder gets an
// empty children list, and parentId is the id as given, not resolved.
BookmarkNode createdNode(const std::string& uuid, const BookmarkCreateEntry& entry, double nowSeconds) {
    BookmarkNode node{uuid, entry.url ? "bookmark" : "folder", entry.title};
    node.url = entry.url;
    if (!entry.url) {
        node.children.emplace();
    }
    node.parentId = entry.parentId;
    node.dateAdded = nowSeconds * 1000.0;
    return node;
}

BookmarkNode movedNode(PlistDictionary& item, const std::string& givenId, const std::string& parentId) {
    // The item's own UUID is preferred, with the id the caller gave as fallback; no index is set
    // on the node.
    BookmarkNode node{stringOf(item, kUuid).value_or(givenId), isLeaf(item) ? "bookmark" : "folder",
                      displayTitle(item)};
    node.url = stringOf(item, kUrlString);
    node.parentId = parentId;
    return node;
}

// Inserts before the item at the clamped position: 0 below, the end above.
void insertAt(PlistArray& items, std::int64_t index, PlistValue item) {
    // For example, with 3 items an index of -2 inserts at 0, 7 appends at 3, and 1 inserts before
    // the second item.
    const auto position = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(items.size()));
    items.insert(items.begin() + position, std::move(item));
}

PlistValue takeOut(PlistTreeEditor::Place place) {
    // The value is moved out before its slot is erased, so the returned item keeps its whole
    // subtree.
    PlistValue item = std::move((*place.items)[place.position]);
    place.items->erase(place.items->begin() + static_cast<std::ptrdiff_t>(place.position));
    return item;
}

void applyMoves(PlistDictionary& root, const std::vector<BookmarkMoveEntry>& entries,
                std::vector<BookmarkNode>& results) {
    // Cleared first because the pipeline may run the change a second time on a newer file. Each
    // entry sees the moves before it, and one commit applies them all at the end.
    results.clear();
    PlistTreeEditor editor(root);
    for (const BookmarkMoveEntry& entry : entries) {
        PlistTreeEditor::Node* node = editor.findItem(entry.id);
        editor.detach(node);
        // Resolved after the removal: a folder cannot land in its own subtree.
        PlistTreeEditor::Node* parent = editor.resolveParent(entry.parentId);
        editor.insert(parent, entry.index, node);
        results.push_back(movedNode(PlistTreeEditor::itemOf(node), entry.id, entry.parentId));
    }
    editor.commit();
}

}  // namespace

PlistWriteSafetySubsystem& PlistBridge::writeSubsystem() {
    // Taken on first use and kept for every later change of this bridge.
    if (!writeSubsystem_) {
        writeSubsystem_ = PlistWriteSafetySubsystem::shared();
    }
    return *writeSubsystem_;
}

void PlistBridge::writeChange(const std::string& description,
                              const std::function<void(PlistDictionary& root)>& change,
                              const std::function<std::vector<BookmarkNode>()>& results) {
    Snapshot snapshot = loadSnapshot();
    PlistWriteSafetySubsystem::PreparedChange prepared;
    // The bytes, key count and structural hash describe the file as it was read, so they are taken
    // before change edits snapshot.root.
    prepared.readBytes = snapshot.bytes;
    prepared.readTopLevelKeys = snapshot.root.size();
    prepared.readStructuralHash = PlistWriteSafetySubsystem::structuralHash(snapshot.root);
    change(snapshot.root);
    // Points into snapshot, which lives until this method returns, past performWrite.
    prepared.changed = &snapshot.root;
    if (commitHook_) {
        prepared.beforeReplace = [&](std::string_view oldBytes, std::string_view newBytes) {
            // results is called only when the file is about to be replaced, after the change's
            // last run, so the hook sees the nodes of the run that is written.
            commitHook_(oldBytes, newBytes, results ? results() : std::vector<BookmarkNode>{});
        };
    }
    // The pipeline writes the prepared change when the file is still what was
    // read. Otherwise Safari wrote it after this operation read it: the change
    // is made on what is there now, or Safari's write would be lost.
    PlistDictionary written = writeSubsystem().performWrite(
        description,
        [&](PlistDictionary current, std::string_view) {
            // Running change again here is why each change must be repeatable: UUIDs and items are
            // made beforehand, and result vectors are cleared at the start of each run.
            change(current);
            return current;
        },
        std::move(prepared));
    // A large file's tree and bytes take as long to free as a step of the
    // write takes: they are freed beside the caller.
    releaseInBackground(std::make_pair(std::move(written), std::move(snapshot)));
}

// ---- Tree operations ---------------------------------------------------------

void PlistBridge::insertChild(const std::string& parentId, PlistDictionary& root, PlistValue item) {
    // Always appends at the end of the parent's list.
    PlistTreeEditor::parentListInPlace(root, parentId).push_back(std::move(item));
}

void PlistBridge::insertChildAtIndex(const std::string& parentId, PlistDictionary& root, std::int64_t index,
                                     PlistValue item) {
    insertAt(PlistTreeEditor::parentListInPlace(root, parentId), index, std::move(item));
}

PlistValue PlistBridge::removeItem(const std::string& id, PlistDictionary& root) {
    return takeOut(PlistTreeEditor::findItemInPlace(root, id));
}

void PlistBridge::updateItem(const std::string& id, PlistDictionary& root,
                             const std::function<void(PlistDictionary& item)>& change) {
    PlistTreeEditor::Place place = PlistTreeEditor::findItemInPlace(root, id);
    // The change edits the item inside root itself, so its edits land in the copy that is written.
    change(*(*place.items)[place.position].dictionary());
}

BookmarkNode PlistBridge::applyUpdate(PlistDictionary& item, const std::optional<std::string>& title,
                                      const std::optional<std::string>& url) {
    // The new title reaches the "URIDictionary" only when the item has one, and "Title" only for a
    // list item. The returned node uses the given title and URL when they are present, and the
    // stored values otherwise.
    if (title) {
        if (PlistDictionary* uri = uriDictionary(item)) {
            uri->set(kUriTitle, PlistValue::fromString(*title));
        }
        if (stringOf(item, kType) == kTypeList) {
            item.set(kTitle, PlistValue::fromString(*title));
        }
    }
    if (url) {
        item.set(kUrlString, PlistValue::fromString(*url));
    }
    BookmarkNode node{stringOf(item, kUuid).value_or(""), isLeaf(item) ? "bookmark" : "folder",
                      title ? *title : displayTitle(item)};
    node.url = url ? url : stringOf(item, kUrlString);
    return node;
}

// ---- Changes -----------------------------------------------------------------

BookmarkNode PlistBridge::createBookmark(const std::string& title, const std::optional<std::string>& url,
                                         const std::string& parentId) {
    // The UUID and item are made outside the change, so running the change again inserts the same
    // item.
    const std::string uuid = makeUuidString();
    const PlistValue item = newItem(uuid, title, url, Clock::system().nowSeconds());
    // Made before the write, so the commit hook sees what the caller will get.
    const BookmarkNode result =
        createdNode(uuid, BookmarkCreateEntry{title, url, parentId}, Clock::system().nowSeconds());
    writeChange(
        "create " + std::string(url ? "bookmark" : "folder") + " '" + title + "' under " + parentId,
        [&](PlistDictionary& root) { insertChild(parentId, root, item); },
        [&] { return std::vector<BookmarkNode>{result}; });
    return result;
}

void PlistBridge::removeBookmark(const std::string& id) {
    // The removed item is dropped, and no results function is given, so the commit hook receives
    // no nodes.
    writeChange("removeById " + id, [&](PlistDictionary& root) { removeItem(id, root); });
}

BookmarkNode PlistBridge::updateBookmark(const std::string& id, const std::optional<std::string>& title,
                                         const std::optional<std::string>& url) {
    BookmarkNode result;
    writeChange(
        "updateById " + id,
        [&](PlistDictionary& root) {
            // result is overwritten on every run, so the value returned comes from the run that
            // was written.
            updateItem(id, root, [&](PlistDictionary& item) { result = applyUpdate(item, title, url); });
        },
        [&] { return std::vector<BookmarkNode>{result}; });
    return result;
}

BookmarkNode PlistBridge::moveBookmark(const std::string& id, const std::string& toParentId,
                                       std::int64_t index) {
    BookmarkNode result;
    writeChange(
        "move " + id + " to " + toParentId + " at " + std::to_string(index),
        [&](PlistDictionary& root) {
            PlistValue item = takeOut(PlistTreeEditor::findItemInPlace(root, id));
            // Resolved after the removal: a folder cannot land in its own subtree.
            PlistArray& parent = PlistTreeEditor::parentListInPlace(root, toParentId);
            // Built from the taken item before it is moved into the list, and no index is
            // recorded.
            result = movedNode(*item.dictionary(), id, toParentId);
            insertAt(parent, index, std::move(item));
        },
        [&] { return std::vector<BookmarkNode>{result}; });
    return result;
}

std::vector<BookmarkNode> PlistBridge::moveBatch(const std::vector<BookmarkMoveEntry>& entries) {
    std::vector<BookmarkNode> results;
    writeChange(
        "moveBatch " + std::to_string(entries.size()) + " items",
        [&](PlistDictionary& root) { applyMoves(root, entries, results); }, [&] { return results; });
    return results;
}

void PlistBridge::removeBatch(const std::vector<std::string>& ids) {
    writeChange("removeBatch " + std::to_string(ids.size()) + " items", [&](PlistDictionary& root) {
        // Every id is detached before the single commit, so no part of the batch is applied on its
        // own.
        PlistTreeEditor editor(root);
        for (const std::string& id : ids) {
            editor.detach(editor.findItem(id));
        }
        editor.commit();
    });
}

std::vector<BookmarkNode> PlistBridge::createBatch(const std::vector<BookmarkCreateEntry>& entries) {
    // An empty batch neither reads nor writes the file.
    if (entries.empty()) {
        return {};
    }
    // Made once, so that doing the change again on a newer file gives the same UUIDs.
    std::vector<std::string> uuids;
    std::vector<PlistValue> items;
    for (const BookmarkCreateEntry& entry : entries) {
        uuids.push_back(makeUuidString());
        // Each item takes the clock's time when it is made, before any write.
        items.push_back(newItem(uuids.back(), entry.title, entry.url, Clock::system().nowSeconds()));
    }
    std::vector<BookmarkNode> results;
    writeChange(
        "createBatch " + std::to_string(entries.size()) + " items",
        [&](PlistDictionary& root) {
            // Cleared because the change can run twice; the items made above are adopted again on
            // the second run.
            results.clear();
            PlistTreeEditor editor(root);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                editor.append(editor.resolveParent(entries[i].parentId), editor.adopt(items[i]));
                // The node's date comes from the clock as the change runs, not from the date
                // stored in the item.
                results.push_back(createdNode(uuids[i], entries[i], Clock::system().nowSeconds()));
            }
            editor.commit();
        },
        [&] { return results; });
    return results;
}

}  // namespace quorvane
