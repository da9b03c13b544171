// The zone journal's crash-replay model, quick size: every setting once.
// The seed is printed on failure; ENGINE_REPLAY_SEED replays it.
#include "journal_model.h"

namespace {

using EngineJournalReplayModel = engine_test::CoFixture;

TEST_F(EngineJournalReplayModel, CommittedTransactionsSurviveCrashes)
{
	engine_test::model::run_all(engine_test::model::seed_from_env(), 1, {.txns = 8000, .crashes = 32});
}

} // namespace
