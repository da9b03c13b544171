// The zone journal's crash-replay model at full size: 16384 transactions
// per run, several runs of every setting. ENGINE_REPLAY_SEED replays a seed.
#include "journal_model.h"

namespace {

using EngineJournalReplayModelLong = engine_test::CoFixture;

TEST_F(EngineJournalReplayModelLong, CommittedTransactionsSurviveCrashes)
{
	engine_test::model::run_all(engine_test::model::seed_from_env(), 8,
				    {.txns = 16384, .crashes = 40});
}

} // namespace
