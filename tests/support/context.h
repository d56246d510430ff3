// What the unit tests of the tune protocol work through: the disk, a
// journal that keeps nothing, and a reporter that prints what the run
// prints and notes what became of each tune.
#ifndef TUVO_TESTS_SUPPORT_CONTEXT_H_
#define TUVO_TESTS_SUPPORT_CONTEXT_H_

#include <iostream>
#include <string>
#include <vector>

#include "context/context.h"
#include "fsutil/real_filesystem.h"
#include "sid/tune_batch.h"

namespace test {

// Prints each written path as the run does, and keeps the tunes converted
// and those that failed, in order.
class RecordingReporter : public Reporter {
 public:
  void written(std::string_view path) override { std::cout << path << '\n'; }
  void converted(std::string_view old_path, std::string_view) override { converted_.emplace_back(old_path); }
  void failed(Failure failure, std::string_view path, std::string_view reason) override {
    failed_.emplace_back(path);
    failures_.push_back(failure);
    reasons_.emplace_back(reason);
  }
  std::vector<std::string> converted_, failed_, reasons_;
  std::vector<Failure> failures_;
};

// What became of |path|, converted through a batch of its own on |ctx|,
// whose reporter is |report|.
inline ConvertResult convert_one(const Context& ctx, RecordingReporter& report, const std::string& path) {
  const std::size_t converted = report.converted_.size(), failed = report.failed_.size();
  {
    TuneBatch batch(ctx);
    if (batch.convert(path.c_str()) == ConvertResult::NotSid) return ConvertResult::NotSid;
  }
  if (report.failed_.size() > failed) return ConvertResult::Failed;
  return report.converted_.size() > converted ? ConvertResult::Converted : ConvertResult::NotSid;
}

struct DiskContext {
  RealFileSystem disk;
  NullJournal journal;
  RecordingReporter report;
  Context ctx{disk, journal, report};
  ConvertResult convert(const std::string& path) { return convert_one(ctx, report, path); }
};

}  // namespace test

#endif  // TUVO_TESTS_SUPPORT_CONTEXT_H_
