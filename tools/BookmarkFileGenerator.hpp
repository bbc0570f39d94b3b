/*
 * Builds a Safari-style bookmark tree as a PlistValue from a bookmark count and a seed, and writes
 * any PlistValue as XML property-list text. generate() splits the count between the reading list,
 * the bar and the menu, and the private builders share remaining_ as a budget that each placed
 * bookmark lowers. Every random choice comes from one splitmix64 stream in state_, so the same
 * seed and options give the same tree; a second stream in sideState_ is used only for folder ids
 * governed by the foldersWithoutIds flag. Options must be set before generate(), which spends the
 * whole budget, so a second call builds a library with no bookmarks.
 */
#pragma once

// A seeded generator of realistic Safari bookmark files, shared by the
// generate_bookmarks tool, the tests and the benchmarks.

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/PropertyList.hpp"

namespace quorvane::tools {

class BookmarkFileGenerator {
  public:
    // remaining_ starts as the whole count; the side stream is seeded with the bitwise complement
    // of the seed, so it never starts at the main stream's value.
    BookmarkFileGenerator(std::size_t bookmarkCount, std::uint64_t seed)
        : remaining_(bookmarkCount), state_(seed), sideState_(~seed) {}

    // Makes one bookmark in `oneIn` carry a data: URL of `length` bytes, as
    // bookmarklets and saved pages do; 0 (the default) makes none.
    BookmarkFileGenerator& longUrls(std::size_t length, std::size_t oneIn = 20) {
        longUrlLength_ = length;
        // A zero would reach below(0), a modulo by zero, so it is taken as 1, and every bookmark
        // then gets the long URL.
        longUrlOneIn_ = oneIn == 0 ? 1 : oneIn;
        return *this;
    }

    // Leaves the id off about one folder in 30, top-level ones included, which
    // the popover then skips with all below them; off by default so that a
    // generated library shows whole.
    BookmarkFileGenerator& foldersWithoutIds(bool on = true) {
        foldersWithoutIds_ = on;
        return *this;
    }

    // The whole root dictionary: a History proxy, "BookmarksBar", "BookmarksMenu",
    // an omitted reading list, nested folders, items without a UUID or a title,
    // empty and duplicate titles, one title in NFC and in NFD form, emoji,
    // "Sync" dictionaries with data, and unknown keys of every type.
    PlistValue generate() {
        const std::size_t total = remaining_;
        // The reading list takes a tenth, rounded down: from 1000 bookmarks, 100, leaving 900 for
        // the bar and the menu.
        std::size_t readingList = total / 10;
        remaining_ -= readingList;

        PlistArray top;
        top.push_back(proxy("History"));
        // The bar is offered a quarter of the rest (225 of 900); menuShare (675) is set aside so
        // that fillFolder can spend only the bar's part.
        std::size_t barShare = remaining_ / 4;
        std::size_t menuShare = remaining_ - barShare;
        remaining_ = barShare;
        // fillFolder stops after 5 to 44 entries, so the bar may leave part of its share; that
        // part stays in remaining_ and joins the menu's share. Passing false means the bar and the
        // menu never get ShouldOmitFromUI.
        top.push_back(folder("BookmarksBar", fillFolder(1), false));
        remaining_ += menuShare;
        PlistArray menu;
        // Each pass adds one top-level menu folder. While the budget is above zero, each such
        // folder places at least one bookmark, because recursion stops at depth 6, where only
        // bookmarks are added, so the loop ends with remaining_ at zero.
        while (remaining_ > 0) {
            menu.push_back(folder(title(), fillFolder(2)));
        }
        top.push_back(folder("BookmarksMenu", std::move(menu), false));
        top.push_back(readingListFolder(readingList));

        PlistDictionary root;
        root.set("Children", PlistValue(std::move(top)));
        root.set("Sync", syncDictionary());
        root.set("Title", PlistValue::fromString(""));
        root.set("WebBookmarkFileVersion", PlistValue::fromInteger(1));
        root.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeList"));
        root.set("WebBookmarkUUID", PlistValue::fromString(uuid()));
        return PlistValue(std::move(root));
    }

  private:
    // Each call advances state_ by a fixed step and scrambles the result; the swaps in folder()
    // make it draw from sideState_ instead.
    std::uint64_t next() {
        // splitmix64: the same sequence on every platform and library.
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // n must be above zero; the modulo gives a value from 0 to n-1.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // True about once in n calls; oneIn(1) is always true.
    bool oneIn(std::size_t n) { return below(n) == 0; }

    // 32 uppercase hex digits, with a dash before the 9th, 13th, 17th and 21st, which gives the
    // 8-4-4-4-12 form of 36 characters.
    std::string uuid() {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string text;
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) {
                text += '-';
            }
            text += kHex[below(16)];
        }
        return text;
    }

    std::string title() {
        static constexpr std::string_view kWords[] = {
            "News",  "Recipes", "Travel", "Work",    "Reference", "Music",  "Photos", "Docs",
            "Shop",  "Maps",    "Notes",  "Weather", "Sports",    "Design", "Code",   "Garden",
            "Books", "Finance", "Health", "Movies",  "Science",   "Kids",   "Cars",   "Games"};
        // Each special case has one chance in 40, so about one title in ten is special; "Home" can
        // appear among siblings, which gives duplicate titles.
        switch (below(40)) {
            case 0:
                return "Caf\u00e9 Central";  // NFC
            case 1:
                // An e followed by a combining accent, which shows as the same text as case 0 but
                // has different bytes.
                return "Cafe\u0301 Central";  // NFD, the same text
            case 2:
                return "\U0001F516 Reading \u2B50\uFE0F";
            case 3:
                return "Home";  // a duplicate on purpose
            default:
                break;
        }
        // One to four words: a first word plus 0 to 3 more draws, joined by single spaces.
        std::string text(kWords[below(std::size(kWords))]);
        for (std::size_t words = below(4); words > 0; --words) {
            text += ' ';
            text += kWords[below(std::size(kWords))];
        }
        return text;
    }

    std::string url() {
        // With longUrlLength_ at zero the && skips the draw, so the default setting uses no random
        // number here.
        if (longUrlLength_ > 0 && oneIn(longUrlOneIn_)) {
            std::string text = "data:text/plain;charset=utf-8,";
            // The loop stops at exactly the length, so resize matters only when the length is
            // below the prefix's 30 characters; for example, 10 gives "data:text/".
            while (text.size() < longUrlLength_) {
                text += static_cast<char>('a' + below(26));
            }
            text.resize(longUrlLength_);
            return text;
        }
        static constexpr std::string_view kHosts[] = {"example.com", "news.example.org", "docs.example.net",
                                                      "shop.example.co.uk", "wiki.example.org"};
        std::string text = "https://";
        text += kHosts[below(std::size(kHosts))];
        // Two separate draws: an article number below 1000000 and an item number below 100000.
        text += "/articles/" + std::to_string(next() % 1000000) + "/item-" + std::to_string(below(100000));
        // A third of the URLs get a query string whose & the XML writer turns into &amp;.
        if (oneIn(3)) {
            text += "?ref=bookmarks&id=" + std::to_string(next() % 100000000);
        }
        return text;
    }

    // Each byte is the low eight bits of its own draw, so any byte value, NUL included, can occur.
    std::string bytes(std::size_t length) {
        std::string data(length, '\0');
        for (char& c : data) {
            c = static_cast<char>(next() & 0xFF);
        }
        return data;
    }

    // Whole seconds, so the XML form (which has no fractions) holds the same date.
    PlistValue date() { return PlistValue::fromDate(static_cast<double>(600000000 + below(150000000))); }

    PlistValue syncDictionary() {
        PlistDictionary sync;
        // 40 to 119 bytes of data, with a fresh server id.
        sync.set("Data", PlistValue::fromData(bytes(40 + below(80))));
        sync.set("ServerID", PlistValue::fromString(uuid()));
        return PlistValue(std::move(sync));
    }

    void addUnknownKeys(PlistDictionary& item) {
        // Nine outcomes of about one in nine each: cases 0 to 7, plus the default, which adds a
        // nested dictionary.
        switch (below(9)) {
            case 0:
                // The value runs from 0 down to -99999; a draw of 0 gives 0, not a negative value.
                item.set("UnknownInteger",
                         PlistValue::fromInteger(-static_cast<std::int64_t>(below(100000))));
                break;
            case 1:
                // The value runs from 0xFFFFFFFFFFFFFFF0 up to the largest uint64, all above the
                // signed 64-bit range; the sum never overflows, since below(16) is at most 15.
                item.set("UnknownUnsigned", PlistValue::fromUnsigned(0xFFFFFFFFFFFFFFF0ULL + below(16)));
                break;
            case 2:
                // Eighths are exact in binary, so the %.17g text of the XML form reads back as the
                // same double; for example, a draw of 3 gives 0.375.
                item.set("UnknownReal", PlistValue::fromReal(static_cast<double>(below(100000)) / 8.0));
                break;
            case 3:
                item.set("UnknownBool", PlistValue::fromBool(oneIn(2)));
                break;
            case 4:
                item.set("UnknownDate", date());
                break;
            case 5:
                item.set("UnknownData", PlistValue::fromData(bytes(1 + below(20))));
                break;
            case 6:
                item.set("UnknownUID", PlistValue::fromUid(below(70000)));
                break;
            case 7: {
                PlistArray list;
                list.push_back(PlistValue::fromInteger(static_cast<std::int64_t>(below(1000))));
                list.push_back(PlistValue::fromString(title()));
                list.push_back(PlistValue::fromBool(true));
                item.set("UnknownArray", PlistValue(std::move(list)));
                break;
            }
            default: {
                PlistDictionary nested;
                nested.set("Version", PlistValue::fromReal(1.5));
                nested.set("Created", date());
                item.set("UnknownDictionary", PlistValue(std::move(nested)));
                break;
            }
        }
    }

    PlistValue bookmark() {
        PlistDictionary item;
        // One bookmark in 50 has no URIDictionary and so no title; of the rest, one in 30 has an
        // empty title.
        if (!oneIn(50)) {
            PlistDictionary uri;
            uri.set("title", PlistValue::fromString(oneIn(30) ? std::string() : title()));
            item.set("URIDictionary", PlistValue(std::move(uri)));
        }
        item.set("URLString", PlistValue::fromString(url()));
        item.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeLeaf"));
        // About one bookmark in 40 has no UUID, one in 3 has a Sync dictionary and one in 8 has a
        // single unknown key.
        if (!oneIn(40)) {
            item.set("WebBookmarkUUID", PlistValue::fromString(uuid()));
        }
        if (oneIn(3)) {
            item.set("Sync", syncDictionary());
        }
        if (oneIn(8)) {
            addUnknownKeys(item);
        }
        return PlistValue(std::move(item));
    }

    // An empty name leaves out the Title key rather than storing an empty string.
    PlistValue folder(std::string name, PlistArray children, bool mayOmit = true) {
        PlistDictionary item;
        item.set("Children", PlistValue(std::move(children)));
        if (!name.empty()) {
            item.set("Title", PlistValue::fromString(name));
        }
        item.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeList"));
        // The oneIn(30) draw is taken whether or not the flag is on, so the main stream advances
        // the same way in both cases.
        if (!oneIn(30)) {
            item.set("WebBookmarkUUID", PlistValue::fromString(uuid()));
        } else if (!foldersWithoutIds_) {
            // From a stream of its own, so that the flag changes nothing else in the library.
            std::swap(state_, sideState_);
            item.set("WebBookmarkUUID", PlistValue::fromString(uuid()));
            // The second swap restores the main state and keeps the side state advanced for the
            // next such folder.
            std::swap(state_, sideState_);
        }
        // The draw happens only when mayOmit is true, so the bar and the menu, which pass false,
        // use no random number here.
        if (mayOmit && oneIn(25)) {
            // Only the top level honours the flag; nested folders show anyway.
            item.set("ShouldOmitFromUI", PlistValue::fromBool(true));
        }
        return PlistValue(std::move(item));
    }

    PlistValue proxy(std::string_view name) {
        PlistDictionary item;
        item.set("Title", PlistValue::fromString(name));
        item.set("WebBookmarkIdentifier", PlistValue::fromString(name));
        item.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeProxy"));
        item.set("WebBookmarkUUID", PlistValue::fromString(uuid()));
        return PlistValue(std::move(item));
    }

    // Adds 5 to 44 entries, fewer if the budget runs out; while depth is under 6, one entry in ten
    // is a subfolder, and only bookmarks lower remaining_.
    PlistArray fillFolder(std::size_t depth) {
        PlistArray items;
        std::size_t count = 5 + below(40);
        for (std::size_t i = 0; i < count && remaining_ > 0; ++i) {
            if (depth < 6 && oneIn(10)) {
                // One subfolder in 20 gets an empty name and so no Title.
                items.push_back(folder(oneIn(20) ? std::string() : title(), fillFolder(depth + 1)));
            } else {
                items.push_back(bookmark());
                --remaining_;
            }
        }
        return items;
    }

    // Reading-list items do not draw on remaining_, because generate() already took count out of
    // the budget.
    PlistValue readingListFolder(std::size_t count) {
        PlistArray items;
        for (std::size_t i = 0; i < count; ++i) {
            PlistValue item = bookmark();
            PlistDictionary reading;
            reading.set("DateAdded", date());
            reading.set("PreviewText", PlistValue::fromString(title() + " " + title()));
            item.dictionary()->set("ReadingList", PlistValue(std::move(reading)));
            items.push_back(std::move(item));
        }
        PlistDictionary list;
        list.set("Children", PlistValue(std::move(items)));
        // Set without a draw, so the reading list always carries ShouldOmitFromUI.
        list.set("ShouldOmitFromUI", PlistValue::fromBool(true));
        list.set("Title", PlistValue::fromString("com.apple.ReadingList"));
        list.set("WebBookmarkType", PlistValue::fromString("WebBookmarkTypeList"));
        list.set("WebBookmarkUUID", PlistValue::fromString(uuid()));
        return PlistValue(std::move(list));
    }

    // Bookmarks still to place, shared by the recursion in fillFolder and the menu loop in
    // generate().
    std::size_t remaining_;
    std::uint64_t state_;
    // Swapped into state_ only to make ids for folders that would otherwise lose them.
    std::uint64_t sideState_;
    std::size_t longUrlLength_ = 0;
    // Read only when longUrlLength_ is above zero.
    std::size_t longUrlOneIn_ = 20;
    bool foldersWithoutIds_ = false;
};

// The XML form of a tree, as Foundation writes it (dates in whole seconds, UIDs
// as {"CF$UID": n}).
class XmlPlistWriter {
  public:
    // Writes the header, then the root at depth 0, then the closing tag; each nesting level adds
    // one tab.
    static std::string write(const PlistValue& root) {
        std::string out =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n";
        writeValue(out, root, 0);
        out += "</plist>\n";
        return out;
    }

  private:
    static void indent(std::string& out, std::size_t depth) { out.append(depth, '\t'); }

    // Only &, < and > are replaced; quotes pass through unchanged, which XML allows in element
    // text and keys.
    static void escaped(std::string& out, std::string_view text) {
        for (char c : text) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                default:
                    out += c;
            }
        }
    }

    // Every 3 bytes become 4 characters; a tail of 2 bytes gives 3 characters and "=", and a tail
    // of 1 byte gives 2 characters and "==". For example, "M" (0x4D) gives v = 0x4D0000, then
    // indexes 19 and 16, so "TQ==".
    static void base64(std::string& out, std::string_view data) {
        static constexpr char kAlphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::size_t i = 0;
        for (; i + 2 < data.size(); i += 3) {
            std::uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                              (static_cast<unsigned char>(data[i + 1]) << 8) |
                              static_cast<unsigned char>(data[i + 2]);
            out += kAlphabet[v >> 18];
            out += kAlphabet[(v >> 12) & 63];
            out += kAlphabet[(v >> 6) & 63];
            out += kAlphabet[v & 63];
        }
        if (i < data.size()) {
            std::uint32_t v = static_cast<unsigned char>(data[i]) << 16;
            if (i + 1 < data.size()) {
                v |= static_cast<unsigned char>(data[i + 1]) << 8;
            }
            out += kAlphabet[v >> 18];
            out += kAlphabet[(v >> 12) & 63];
            out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
            out += '=';
        }
    }

    // Writes its own indent, so callers pass the depth at which the tag sits; the closing tags of
    // arrays, dictionaries and UIDs are indented again so that they line up.
    static void writeValue(std::string& out, const PlistValue& value, std::size_t depth) {
        indent(out, depth);
        char buffer[64];
        switch (value.type()) {
            case PlistType::String:
                out += "<string>";
                escaped(out, *value.string());
                out += "</string>\n";
                break;
            case PlistType::Integer:
                // Values above the signed range are printed as unsigned so they do not show as
                // negative.
                if (value.isLargeUnsigned()) {
                    std::snprintf(buffer, sizeof buffer, "%" PRIu64, *value.unsignedInteger());
                } else {
                    std::snprintf(buffer, sizeof buffer, "%" PRId64, *value.integer());
                }
                out += std::string("<integer>") + buffer + "</integer>\n";
                break;
            case PlistType::Real:
                // %.17g gives enough digits for the text to read back as the same double.
                std::snprintf(buffer, sizeof buffer, "%.17g", *value.real());
                out += std::string("<real>") + buffer + "</real>\n";
                break;
            case PlistType::Boolean:
                out += *value.boolean() ? "<true/>\n" : "<false/>\n";
                break;
            case PlistType::Date: {
                // The date is floored to whole seconds, moved by a fixed offset and printed in UTC
                // through gmtime_r, the POSIX reentrant form.
                std::time_t seconds = static_cast<std::time_t>(std::floor(*value.date())) + 978307200;
                std::tm utc{};
                gmtime_r(&seconds, &utc);
                std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
                out += std::string("<date>") + buffer + "</date>\n";
                break;
            }
            case PlistType::Data:
                out += "<data>";
                base64(out, *value.data());
                out += "</data>\n";
                break;
            case PlistType::Uid:
                std::snprintf(buffer, sizeof buffer, "%" PRIu64, *value.uid());
                // A UID is written as a one-key dictionary whose integer is the UID.
                out += std::string("<dict>\n") + std::string(depth + 1, '\t') + "<key>CF$UID</key>\n" +
                       std::string(depth + 1, '\t') + "<integer>" + buffer + "</integer>\n";
                indent(out, depth);
                out += "</dict>\n";
                break;
            case PlistType::Array:
                out += "<array>\n";
                for (const PlistValue& element : *value.array()) {
                    writeValue(out, element, depth + 1);
                }
                indent(out, depth);
                out += "</array>\n";
                break;
            case PlistType::Dictionary:
                out += "<dict>\n";
                // Entries are written in the dictionary's own iteration order, each key one level
                // deeper than the <dict> tag.
                for (const auto& entry : *value.dictionary()) {
                    indent(out, depth + 1);
                    out += "<key>";
                    escaped(out, entry.key.view());
                    out += "</key>\n";
                    writeValue(out, entry.value, depth + 1);
                }
                indent(out, depth);
                out += "</dict>\n";
                break;
        }
    }
};

}  // namespace quorvane::tools
