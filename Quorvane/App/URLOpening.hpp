#pragma once

#include <string>
#include <vector>

namespace quorvane {

class URLOpening {
  public:
    virtual ~URLOpening() = default;
    virtual void open(const std::string& url) = 0;
};

// Hands the URL to the desktop's opener as one argument of its own: it never
// passes through a shell, so nothing in a bookmark's URL can become a command.
class DesktopURLOpener final : public URLOpening {
  public:
    explicit DesktopURLOpener(std::string program = "xdg-open");
    void open(const std::string& url) override;

    // The argument vector the opener runs; "--" is not used, since xdg-open
    // takes exactly one operand.
    std::vector<std::string> commandFor(const std::string& url) const;

  private:
    std::string program_;
};

}  // namespace quorvane
