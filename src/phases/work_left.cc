// What a run would still change in a collection.
#include "phases/work_left.h"

#include <map>
#include <string>

#include "context/context.h"
#include "fsutil/overlay.h"
#include "phases/document.h"
#include "phases/moves.h"
#include "phases/walk.h"
#include "record/journal.h"

namespace {

// Counts what the phases would do; prints nothing.
class WorkCounter final : public Reporter {
 public:
  explicit WorkCounter(WorkLeft& left) : left_(left) {}
  void moved(std::string_view from, std::string_view to) override {
    // Where each directory that moved began: a move from a place another
    // move made continues that directory's way.
    std::string began(bare(from));
    if (const auto it = began_at_.find(began); it != began_at_.end()) {
      began = it->second;
      began_at_.erase(it);
    }
    began_at_[std::string(bare(to))] = began;
  }
  void written(std::string_view) override {}
  void converted(std::string_view, std::string_view) override { ++left_.tunes; }
  void document_rewritten(std::string_view, std::string_view before, std::string_view after) override {
    if (before != after) left_.document = true;
  }
  void failed(Failure, std::string_view, std::string_view) override {}

  bool any_moved() const {
    for (const auto& [now, began] : began_at_) {
      if (now != began) return true;
    }
    return false;
  }

 private:
  static std::string_view bare(std::string_view path) {
    if (path.starts_with("./")) path.remove_prefix(2);
    return path;
  }
  WorkLeft& left_;
  std::map<std::string, std::string> began_at_;  // where a moved directory is -> where it began
};

}  // namespace

WorkLeft work_left(FileSystem& fs) {
  WorkLeft left;
  OverlayFileSystem model(fs);
  NullJournal journal;
  WorkCounter counter(left);
  const Context ctx{model, journal, counter};
  rename_directories(ctx);
  walk_tree(ctx, ".");
  rewrite_release_line(ctx);
  left.moves = counter.any_moved();
  return left;
}
