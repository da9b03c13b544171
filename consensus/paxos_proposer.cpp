// The proposer's record and its move to the next round. Proposals do not run
// yet, so the answers to them are ignored.
#include "paxos.h"

#include "ruk/clock.h"
#include "ruk/mem.h"

namespace {

// The timers get a callback that does nothing, which only makes them safe to initialise and to
// stop.
void timer_noop(void *) {}

void stop_timers(proposer *pr)
{
	del_timer_sync(&pr->prepare_timer);
	del_timer_sync(&pr->propose_timer);
	del_timer_sync(&pr->consensus_timer);
}

} // namespace

void proposer_init(paxos *p, proposer *pr)
{
	*pr = {};
	// Rounds are numbered from 1.
	pr->i = 1;
	pr->state = PROPOSER_IDLE;
	init_timer(p->process, &pr->prepare_timer, timer_noop, pr);
	init_timer(p->process, &pr->propose_timer, timer_noop, pr);
	init_timer(p->process, &pr->consensus_timer, timer_noop, pr);
}

// Stops the timers and leaves the proposer with no value and length 0.
void proposer_fini(proposer *pr)
{
	stop_timers(pr);
	ruk_free(pr->value);
	pr->value = nullptr;
	pr->len = 0;
}

// While fast is 0, each move refreshes fast_start_ms. Once a decided round turns fast on, the time
// stays fixed, so it marks the move after the first round of the current run of decided rounds.
void proposer_next_round(proposer *pr)
{
	if (!pr->fast)
		pr->fast_start_ms = get_abs_time_ms();
	pr->fast = pr->state == PROPOSER_DECIDED;
	ruk_free(pr->value);
	pr->value = nullptr;
	pr->len = 0;
	pr->state = PROPOSER_IDLE;
	// Stopping the timers here keeps none of the ended round's timers pending into round i+1.
	stop_timers(pr);
	pr->i++;
}

void proposer_rcv_prepare_rejected(proposer *, ruk_msg *) {}
void proposer_rcv_prepare_promised(proposer *, ruk_msg *) {}
void proposer_rcv_propose_accepted(proposer *, ruk_msg *) {}
void proposer_rcv_propose_rejected(proposer *, ruk_msg *) {}

void proposer_propose(proposer *, u32, const void *) {}
void proposer_abort(proposer *, int) {}
