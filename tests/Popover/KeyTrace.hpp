#pragma once

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Popover/PopoverViewModel.hpp"

namespace quorvane::testing {

// Runs a line of keys such as "Tab Tab Down Ctrl+Left Return" on a real
// model and gives one line per key: the key, handled or ignored, the focus,
// the list mode, the path and how often the popover was closed so far.
// Key names: Tab Up Down Left Right Return Escape Home End PageUp PageDown
// Delete, a single character, each with "Ctrl+" and "Shift+" prefixes.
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

    // The model's keyboard operations as the popover's key bindings call
    // them; true when the press is handled.
    bool press(std::string key) {
        bool command = false;
        bool shift = false;
        for (;;) {
            if (key.starts_with("Ctrl+")) {
                command = true;
                key = key.substr(5);
            } else if (key.starts_with("Shift+")) {
                shift = true;
                key = key.substr(6);
            } else {
                break;
            }
        }
        const FocusRegion::Case at = model_.focus->kind();
        const bool inSearch = at == FocusRegion::Case::search;
        const bool pathEmpty = model_.navigationDestinations->empty();
        if (key == "Tab") {
            shift ? model_.focusPreviousRegion() : model_.focusNextRegion();
            return true;
        }
        if (key == "Up" || key == "Down") {
            if (command) {
                key == "Up" ? model_.focusFirstRow() : model_.focusLastRow();
            } else {
                key == "Up" ? model_.moveFocusUp() : model_.moveFocusDown();
            }
            return true;
        }
        if (key == "Left") {
            if (command) {
                if (!inSearch && !pathEmpty) {
                    back();
                }
                return true;
            }
            if (at == FocusRegion::Case::folderSelectorBar || at == FocusRegion::Case::listAction) {
                model_.moveFocusLeft();
                return true;
            }
            return false;
        }
        if (key == "Right") {
            if (command || inSearch || at == FocusRegion::Case::gear) {
                return false;
            }
            model_.moveFocusRight();
            return true;
        }
        if (key == "Return") {
            if (at == FocusRegion::Case::gear) {
                return false;
            }
            if (model_.activateFocusedItem()) {
                model_.closePopover();
            }
            return true;
        }
        if (key == "Escape") {
            if (model_.handleEscape()) {
                model_.closePopover();
            }
            return true;
        }
        if (key == "Home" || key == "End") {
            key == "Home" ? model_.focusFirstRow() : model_.focusLastRow();
            return true;
        }
        if (key == "PageUp" || key == "PageDown") {
            model_.moveRowFocus(key == "PageUp" ? -10 : 10);
            return true;
        }
        if (key == "f") {
            if (!command) {
                return false;
            }
            if (!inSearch) {
                model_.focus = FocusRegion::search();
            }
            return true;
        }
        if (key == "Delete") {
            if (inSearch || pathEmpty) {
                return false;
            }
            back();
            return true;
        }
        throw std::invalid_argument("unknown key " + key);
    }

    void back() {
        model_.navigateBack();
        model_.focusAfterNavigation();
    }

    PopoverViewModel& model_;
    std::string rootId_;
    int closes_ = 0;
};

}  // namespace quorvane::testing
