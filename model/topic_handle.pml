/*
 * A topic subscriber's wait handle (api/topic.cpp arm_handle and wake_sleepers): the place's
 * armed word, the header's count of places that want a wake (`sleepers`, shared with the
 * places asleep on their events) and the place's FIFO, whose bytes make the handle readable.
 *
 * The publisher publishes MESSAGES messages. After each publish it loads the count; only when
 * it is not 0 does it look at the places: a place armed is taken (exchange to 0) and, when that
 * gave 1, the publisher writes one byte into its FIFO and takes the place off the count. So a
 * publish costs one load while nobody waits. Each subscriber, in the user's loop, receives
 * with a zero timeout until it finds nothing; then it arms: it drains its FIFO (one read),
 * raises the count, exchanges its armed word to 1 (and, when it was 1 already, lowers the count
 * again: that arm was counted), and looks at head once more before it returns timed_out; the
 * loop then waits until the FIFO holds a byte (the epoll wait).
 *
 * Every shared access is one statement. The publish, the publisher's loads, and the
 * subscriber's raise, exchange and look are seq_cst in the code, so SPIN's interleaving is
 * the order they are seen in (the store-buffer pattern); the faults write out what a weaker
 * order or another order of the steps allows.
 *
 * What is checked: no lost wake-up (in a state where nobody can move, no subscriber waits on
 * an empty FIFO with a message published that it has not received), and the count: at the
 * end it is the number of places armed, never less (a place armed and not counted would be
 * skipped by a publish).
 */

#ifndef MESSAGES
#define MESSAGES 3
#endif
#ifndef SUBS
#define SUBS 1
#endif

#define SOUND        0
#define CHECK_FIRST  1  /* the publisher loads the count before it publishes */
#define ARM_LATE     2  /* the subscriber looks at head again before it arms */
#define DRAIN_LATE   3  /* the subscriber drains its FIFO after it armed and looked again */
#define COUNT_LATE   4  /* the subscriber arms its word before it raises the count */
#ifndef FAULT
#define FAULT SOUND
#endif

byte published;
byte received[SUBS];
byte armed[SUBS];
byte fifo[SUBS];
byte sleepers;

inline fire()
{
  if
  :: sleepers > 0 ->
     i = 0;
     do
     :: i == SUBS -> break
     :: else ->
        if
        :: armed[i] == 1 ->
           atomic { took = (armed[i] == 1); armed[i] = 0 }
           if
           :: took -> fifo[i]++; sleepers--; took = false
           :: else
           fi
        :: else
        fi;
        i++
     od
  :: else
  fi
}

proctype publisher()
{
  bool took = false;
  byte i;
  do
  :: published == MESSAGES -> break
  :: else ->
#if FAULT == CHECK_FIRST
     fire();
     published++
#else
     published++;
     fire()
#endif
  od
}

proctype subscriber(byte me)
{
  byte seen;
  bool was;
  do
  :: received[me] == MESSAGES -> break
  :: else ->
     seen = published;
     if
     :: seen > received[me] -> received[me]++; goto next
     :: else
     fi;
     /* Found nothing: arm. */
#if FAULT == ARM_LATE
     fifo[me] = 0;
     seen = published;
     sleepers++;
     atomic { was = (armed[me] == 1); armed[me] = 1 };
     if :: was -> sleepers-- :: else fi;
#elif FAULT == DRAIN_LATE
     sleepers++;
     atomic { was = (armed[me] == 1); armed[me] = 1 };
     if :: was -> sleepers-- :: else fi;
     seen = published;
     fifo[me] = 0;
#elif FAULT == COUNT_LATE
     fifo[me] = 0;
     atomic { was = (armed[me] == 1); armed[me] = 1 };
     seen = published;
     sleepers++;
     if :: was -> sleepers-- :: else fi;
#else
     fifo[me] = 0;   /* the drain */
     sleepers++;
     atomic { was = (armed[me] == 1); armed[me] = 1 };
     if :: was -> sleepers-- :: else fi;
     seen = published;
#endif
     if
     :: seen > received[me] -> received[me]++; goto next
     :: else
     fi;
     /* The user's loop waits until the handle is readable. */
end_wait:
     fifo[me] > 0;
next:
     skip
  od
}

init
{
  byte k;
  byte counted;
  atomic {
    run publisher();
    k = 0;
    do
    :: k == SUBS -> break
    :: else -> run subscriber(k); k++
    od
  }
  timeout ->
    k = 0;
    do
    :: k == SUBS -> break
    :: else ->
       assert(received[k] == MESSAGES || fifo[k] > 0 || published == received[k]);
       counted = counted + armed[k];
       k++
    od;
    assert(sleepers == counted)
}
