// What the backend reads from the pipeline program: progress lines on its standard error (each line of
// the input, bytes that are not UTF-8 replaced as the run does) and the report on its standard output (the
// whole input), both carried on into the page's events and the command's answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "app_handle_stub.h"
#include "fuzz_check.h"
#include "glintrove/app/models/process.h"
#include "glintrove/app/runner/progress.h"
#include "glintrove/app/runner/run.h"
#include "glintrove/app/shell/bridge_message.h"
#include "glintrove/common/utf8.h"

namespace app = glintrove::app;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glintrove::fuzz::text_of(data, size);
  glintrove::fuzz::SerializingHandle handle;
  const app::ProcessPairInput pair{"stem", "in/stem.dng", "in/stem.jpg"};
  const app::ProgressEmitter emitter(handle, "job", pair, 0, 1);

  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line =
        text.substr(start, newline == std::string_view::npos ? text.size() - start : newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (const auto progress = app::parse_progress_line(glintrove::common::utf8_lossy(line))) {
      emitter.emit_relayed(progress->stage, progress->message);
      FUZZ_CHECK(handle.last_event == app::PROGRESS_EVENT_NAME);
    }
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }

  auto report = app::read_pipeline_report(text, "out/stem.jpg");
  if (report) {
    FUZZ_CHECK(!report->is_object() || report->contains("result_jpg_path"));
    app::append_warning(*report, "Artifact cleanup failed");
    (void)app::report_has_warnings(*report);
    emitter.emit_completed(*report);
    (void)app::shell::json_text(app::to_json(app::ProcessResponse{"job", std::move(*report)}));
  } else {
    emitter.emit_failed(report.error());
  }
  return 0;
}
