/*
 * Builds the --json run view: each board's events go to a jsonEvents sink opened with that board's
 * port. The sink is kept per board and replaced whenever the attempt number changes, and the
 * view's finish step does nothing. summaryFields counts results into boards, done and failed.
 */
#include "report/json_view.h"

#include <algorithm>
#include <memory>

namespace boardflash {

View jsonView(const JsonStream& stream, const std::vector<PlannedBoard>& boards) {
    // A new sink for every attempt, each touched only on its board's thread.
    struct Attempt {
        int number = 0;
        Sink sink;
    };
    auto attempts = std::make_shared<std::vector<Attempt>>(boards.size());
    return View{[&stream, boards, attempts](std::size_t index, int attempt, const Event& event) {
                    Attempt& current = (*attempts)[index];
                    // number starts at 0, so attempt 1's first event opens the sink and attempt 2
                    // gets a fresh one.
                    if (current.number != attempt) {
                        current = Attempt{attempt, jsonEvents(stream, boards[index].port)};
                    }
                    current.sink(event);
                },
                [] {}};
}

Json summaryFields(const std::vector<BoardResult>& results) {
    const auto count = static_cast<int>(results.size());
    const auto done =
        static_cast<int>(std::count_if(results.begin(), results.end(), [](const BoardResult& r) { return r.success; }));
    return Json{{"boards", count}, {"done", done}, {"failed", count - done}};
}

}  // namespace boardflash
