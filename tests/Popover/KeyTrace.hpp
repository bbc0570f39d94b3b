#pragma once

#include <fmt/format.h>

#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Popover/KeyboardNavModifier.hpp"
#include "Popover/PopoverViewModel.hpp"

namespace quorvane::testing {

// Runs a line of keys such as "Tab Tab Down Ctrl+Left Return" on a real
// model and gives one line per key: the key, handled or ignored, the focus,
// the list mode, the path and how often the popover was closed so far.
// Key names: Tab Up Down Left Right Return Escape Home End PageUp PageDown
// Delete, a single character, each with "Ctrl+" (the command modifier),
// "Shift+" and "Alt+" prefixes. Each press goes through KeyboardNavModifier.
class KeyTrace {
  public:
    // `rootId`, when given, is printed as "R" (the sync root's id is long).
    explicit KeyTrace(PopoverViewModel& model, std::string rootId = {})
        : model_(model), rootId_(std::move(rootId)) {
        model_.closePopover = [this] { ++closes_; };
    }

    std::vector<std::string> run(const std::string& keys) {
        std::vector<std::string> lines;
        std::istringstream words(keys);
        std::string key;
        while (words >> key) {
            const bool handled = press(key);
            lines.push_back(shortened(fmt::format("{} {} {} {} [{}] closes={}", key,
                                                  handled ? "handled" : "ignored", model_.focus->describe(),
                                                  model_.listMode().describe(), path(), closes_)));
        }
        return lines;
    }

    // The focus after each key, the part of a trace most tables compare.
    std::vector<std::string> focuses(const std::string& keys) {
        std::vector<std::string> result;
        std::istringstream words(keys);
        std::string key;
        while (words >> key) {
            press(key);
            result.push_back(shortened(model_.focus->describe()));
        }
        return result;
    }

    int closes() const { return closes_; }

  private:
    std::string shortened(std::string line) const {
        if (rootId_.empty()) {
            return line;
        }
        for (auto at = line.find(rootId_); at != std::string::npos; at = line.find(rootId_)) {
            line.replace(at, rootId_.size(), "R");
        }
        return line;
    }

    std::string path() const {
        std::string ids;
        for (const FolderDestination& destination : *model_.navigationDestinations) {
            ids += ids.empty() ? destination.id : " " + destination.id;
        }
        return ids;
    }

    // The press goes through the popover's key bindings, as a key event of the
    // popover's views does; true when the bindings handle it.
    bool press(const std::string& word) {
        return KeyboardNavModifier(model_).handle(keyPress(word)) == KeyPressResult::handled;
    }

    static KeyPress keyPress(std::string key) {
        using Key = KeyPress::Key;
        KeyPress press;
        for (;;) {
            if (key.starts_with("Ctrl+")) {
                press.command = true;
                key = key.substr(5);
            } else if (key.starts_with("Shift+")) {
                press.shift = true;
                key = key.substr(6);
            } else if (key.starts_with("Alt+")) {
                press.option = true;
                key = key.substr(4);
            } else {
                break;
            }
        }
        static const std::map<std::string, Key, std::less<>> names = {
            {"Tab", Key::tab},
            {"Up", Key::upArrow},
            {"Down", Key::downArrow},
            {"Left", Key::leftArrow},
            {"Right", Key::rightArrow},
            {"Return", Key::returnKey},
            {"Escape", Key::escape},
            {"Home", Key::home},
            {"End", Key::end},
            {"PageUp", Key::pageUp},
            {"PageDown", Key::pageDown},
            {"Delete", Key::deleteKey},
            {"f", Key::f},
        };
        if (auto found = names.find(key); found != names.end()) {
            press.key = found->second;
        } else if (key.size() == 1) {
            press.key = Key::other;  // any other character
        } else {
            throw std::invalid_argument("unknown key " + key);
        }
        return press;
    }

    PopoverViewModel& model_;
    std::string rootId_;
    int closes_ = 0;
};

}  // namespace quorvane::testing
