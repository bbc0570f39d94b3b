/*
 * Decides how the application answers modal alerts and implements the scripted way of doing it.
 * makeApplicationModalRunner picks one of three runners: a scripted runner over a list from the
 * environment, a scripted runner with no answers, or a real Qt box. The scripted runner uses up
 * its list one answer per alert, falls back to the last button once the list is empty, and logs
 * every alert. parseAnswers turns the comma-separated environment value into that list.
 */
#include "App/ModalRunner.hpp"

#include <charconv>
#include <cstdlib>

#include "App/QtModalRunner.hpp"

namespace quorvane {

int ModalRunner::lastButton(const Alert& alert) {
    // With three buttons this gives 1000 + 3 - 1 = 1002. With no buttons there is nothing to pick,
    // so the answer is kNoButton.
    return alert.buttons.empty() ? kNoButton : kFirstButton + static_cast<int>(alert.buttons.size()) - 1;
}

ScriptedModalRunner::ScriptedModalRunner(std::vector<int> answers)
    : answers_(std::move(answers)), logger_("AppDelegate") {}

int ScriptedModalRunner::runModal(const Alert& alert) {
    // next_ moves only while answers remain. So {1001} answers the first alert with 1001 and every
    // later alert with its own last button.
    const int answer = next_ < answers_.size() ? answers_[next_++] : lastButton(alert);
    logger_.info("alert not shown: \"{}\"; answered {}", alert.messageText, answer);
    return answer;
}

std::vector<int> ScriptedModalRunner::parseAnswers(std::string_view list) {
    std::vector<int> answers;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == ' ') {
            item.remove_suffix(1);
        }
        int value = 0;
        auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), value);
        // Checking that end reaches the item's end rejects partial numbers: "12x" parses 12 but is
        // skipped. An empty item, as between two commas, is skipped too.
        if (error == std::errc() && end == item.data() + item.size() && !item.empty()) {
            answers.push_back(value);
        }
        // With no comma left, the last item has been read. Otherwise parsing resumes after the
        // comma, so "1000," ends on an empty rest.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return answers;
}

std::unique_ptr<ModalRunner> makeApplicationModalRunner() {
    // A variable that is set but empty gives an empty list, so every alert is answered with its
    // last button.
    if (const char* scripted = std::getenv("QUORVANE_ALERT_RESPONSES")) {
        return std::make_unique<ScriptedModalRunner>(ScriptedModalRunner::parseAnswers(scripted));
    }
    if (!QtModalRunner::platformCanShowAlerts()) {
        return std::make_unique<ScriptedModalRunner>();
    }
    return std::make_unique<QtModalRunner>();
}

}  // namespace quorvane
