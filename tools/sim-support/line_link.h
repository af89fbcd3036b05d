// A stable name for a simulator's line: a symbolic link to the pseudo-terminal that clients and scripts
// can be given before the pseudo-terminal's own path is known.
#pragma once

#include <string>

namespace kavrin::simsupport {

class TLineLink {
 public:
  // link: the link's path; empty for none (then PointTo does nothing).
  explicit TLineLink(std::string link) : FLink(std::move(link)) {}
  // Removes the link, if it was made.
  ~TLineLink();
  TLineLink(const TLineLink&) = delete;
  TLineLink& operator=(const TLineLink&) = delete;

  // Makes the link point to target, replacing an older link in one step so that a client never finds
  // it missing. An existing file that is not a symbolic link is left alone: the program fails instead.
  void PointTo(const std::string& target);

 private:
  std::string FLink;
  bool FMade = false;
};

}  // namespace kavrin::simsupport
