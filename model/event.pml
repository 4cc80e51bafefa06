/*
 * The named auto-reset event of platform/posix_event.cpp, for SPIN.
 *
 * The event is two shared words, signalled (1 while a signal waits to be taken) and sleepers
 * (waiters that may be inside FUTEX_WAIT), and the kernel's futex queue on signalled. Several
 * waiter processes run event_wait with no time-out, several setter processes run event_set,
 * all on one event. As in ring.pml, every shared access of the code is one statement here and
 * no statement holds two; the atomic blocks only join one such access with work on the
 * process's own locals and with bookkeeping that only the assertions read. The accesses that
 * decide a sleep or a wake are seq_cst (the set's store and its load of sleepers, the waiter's
 * increment; the kernel reads the word after a full barrier); the others are read-modify-writes
 * of one word (the take, the relaxed decrement of sleepers), which land in that word's single
 * modification order, or the relaxed poll, which only decides whether to try the take. So
 * SPIN's interleaving of statements is the memory model to check against.
 *
 * The kernel's side is modelled as Linux does it, under the futex hash-bucket lock:
 *   FUTEX_WAIT(word, 0)  compares the word with 0 and, if it holds 0, queues the caller, in one
 *                        step; otherwise it returns at once (EAGAIN). A queued caller sleeps
 *                        until a wake dequeues it, or returns spuriously (a signal, EINTR);
 *   FUTEX_WAKE(word, 1)  dequeues one queued waiter, any one, or nobody if none is queued.
 * A time-out would only add returns like the spurious ones, and the channel waits for ever:
 * the case in which a lost wake-up shows.
 *
 * The spin before sleeping is bounded by time in the code; here a waiter polls the word any
 * number of times from 0 to POLLS before it goes to sleep. A poll that finds 0 changes
 * nothing, so more polls would only add more moments at which a signal can be taken early.
 *
 * Knobs, given to spin as -D:
 *   WAITERS   waiter processes, each running WAITS waits
 *   SETTERS   setter processes, each running SETS sets
 *   POLLS     most polls of the word in the spin
 *   SPURIOUS  most spurious returns from FUTEX_WAIT in one run; init picks any number up to
 *             it, so that runs with none also reach the still states the wake-up check needs
 *   FAST_SET  event_set first loads signalled and returns if it is already set
 *   FAULT     one deliberate mistake, to show that the checks can fail (list below)
 *
 * What is checked:
 *   - auto-reset: the sets that found the event clear (effective) are exactly the signals
 *     taken by waits plus the one the word still holds: one signal satisfies one wait, and a
 *     set on a set event adds nothing. Asserted in every step that sets or takes;
 *   - no lost wake-up: in a state where no process can move (SPIN's timeout), no waiter is
 *     queued in the kernel while the word holds 1. Anything still to happen, a wake decided
 *     but not yet sent included, is a process that can move, so such a state means a waiter
 *     sleeps for ever on a set event with no wake on its way.
 */

#ifndef WAITERS
#define WAITERS 2
#endif
#ifndef WAITS
#define WAITS 2
#endif
#ifndef SETTERS
#define SETTERS 2
#endif
#ifndef SETS
#define SETS 2
#endif
#ifndef POLLS
#define POLLS 2
#endif
#ifndef SPURIOUS
#define SPURIOUS 1
#endif
#ifndef FAST_SET
#define FAST_SET 0
#endif

/* The faults. Each is a plausible simplification of the code that the checks must reject. */
#define SOUND          0
#define ANNOUNCE_LATE  1  /* the waiter counts itself in sleepers only after the kernel's check */
#define SET_NO_WAKE    2  /* event_set stores the signal and never reads sleepers */
#define USER_CHECK     3  /* the waiter checks the word itself, then sleeps in a wait that does
                             not compare it again (a futex without its value, a plain sleep) */
#define WAKE_FIRST     4  /* event_set reads sleepers before it stores the signal */
#define TAKE_SPLIT     5  /* take_signal loads the word, then stores 0: no compare-exchange */
#ifndef FAULT
#define FAULT SOUND
#endif

byte signalled;
byte sleepers;

/* The futex queue: asleep[w] while waiter w is queued; queued counts them. */
bit asleep[WAITERS];
byte queued;
byte spurious;   /* spurious returns still allowed in this run */

/* Ghost counts, read only by assertions. */
byte effective;  /* sets that found the word 0 */
byte taken;      /* signals taken by waits */

#define AUTO_RESET (effective == taken + signalled)
#define NO_LOST_WAKEUP (signalled == 0 || queued == 0)

/* take_signal: compare-exchange 1 -> 0. ok tells whether this wait got the signal. */
inline take_signal(ok)
{
#if FAULT == TAKE_SPLIT
  seen = signalled;
  atomic {
    if
    :: seen == 1 -> signalled = 0; taken++; ok = true
    :: else -> ok = false
    fi;
    seen = 0;
    assert(AUTO_RESET)
  }
#else
  atomic {
    if
    :: signalled == 1 -> signalled = 0; taken++; ok = true
    :: else -> ok = false
    fi;
    assert(AUTO_RESET)
  }
#endif
}

/* FUTEX_WAKE(word, 1): dequeues one queued waiter, whichever the kernel picks. */
inline futex_wake()
{
  atomic {
    i = 0;
    left = queued;
    do
    :: left == 0 -> break
    :: left > 0 && asleep[i] -> asleep[i] = 0; queued--; break
    :: left > 1 && asleep[i] -> left--; i++   /* passes this one by for another */
    :: left > 0 && !asleep[i] -> i++
    od;
    i = 0;
    left = 0
  }
}

/* event_wait(event, EVENT_WAIT_FOREVER), WAITS times. me is the waiter's index in asleep. */
proctype waiter(byte me)
{
  byte waits = 0;
  byte polls = 0;
  bool ok = false;
  bool hit = false;
  bit seen = 0;

  do
  :: waits == WAITS -> break
  :: else ->
     take_signal(ok);
     if
     :: ok -> goto signalled_
     :: else
     fi;
     /* The spin: a relaxed load of the word, and a compare-exchange when it shows 1. */
     do
     :: polls < POLLS ->
        atomic { polls++; hit = (signalled != 0) }
        if
        :: atomic { hit -> hit = false; take_signal(ok) }
           if
           :: ok -> polls = 0; goto signalled_
           :: else
           fi
        :: else
        fi
     :: polls = 0; break   /* the time bound ran out */
     od;
     do
     :: /* Announce the sleep before the kernel checks the word: see event_set. */
#if FAULT != ANNOUNCE_LATE
        sleepers++;
#endif
#if FAULT == USER_CHECK
        hit = (signalled == 0);
        atomic {
          if
          :: hit -> hit = false; asleep[me] = 1; queued++
          :: else
          fi
        }
#else
        /* FUTEX_WAIT(word, 0): the kernel's check of the word and the queueing, one step. */
        atomic {
          if
          :: signalled == 0 -> asleep[me] = 1; queued++
          :: else   /* EAGAIN */
          fi
        }
#endif
#if FAULT == ANNOUNCE_LATE
        sleepers++;
#endif
        /* Asleep until a wake dequeues this waiter, or a spurious return. A waiter that the
           run leaves here is a valid end: the checks say whether it should have been woken. */
end_asleep:
        if
        :: !asleep[me]
        :: atomic { asleep[me] && spurious > 0 -> spurious--; asleep[me] = 0; queued-- }
        fi;
        /* The relaxed fetch_sub. */
        sleepers--;
        /* Every return may be spurious: try to take the signal again. */
        take_signal(ok);
        if
        :: ok -> break
        :: else
        fi
     od;
signalled_:
     atomic { ok = false; waits++ }
  od
}

/* event_set, SETS times. */
proctype setter()
{
  byte sets = 0;
  byte i = 0;
  byte left = 0;

  do
  :: sets == SETS -> break
  :: else ->
#if FAST_SET
     /* The fast path: a set on a set event costs nothing. */
     if
     :: signalled != 0 -> goto set_
     :: else
     fi;
#endif
#if FAULT == WAKE_FIRST
     if
     :: sleepers != 0 ->
        atomic {
          if
          :: signalled == 0 -> effective++
          :: else
          fi;
          signalled = 1;
          assert(AUTO_RESET)
        }
        futex_wake()
     :: else ->
        atomic {
          if
          :: signalled == 0 -> effective++
          :: else
          fi;
          signalled = 1;
          assert(AUTO_RESET)
        }
     fi;
#else
     /* The seq_cst store. */
     atomic {
       if
       :: signalled == 0 -> effective++
       :: else
       fi;
       signalled = 1;
       assert(AUTO_RESET)
     }
#if FAULT != SET_NO_WAKE
     /* The seq_cst load of sleepers after the store, and the wake as a step of its own:
        between the two, the waiter counted may return, and others may queue. */
     if
     :: sleepers != 0 -> futex_wake()
     :: else
     fi;
#endif
#endif
set_:
     sets++
  od
}

init
{
  byte w;

  atomic {
    select(spurious : 0 .. SPURIOUS);
    w = 0;
    do
    :: w == WAITERS -> break
    :: else -> run waiter(w); w++
    od;
    w = 0;
    do
    :: w == SETTERS -> break
    :: else -> run setter(); w++
    od;
    w = 0
  }
  /* Executable only once no other process can move. */
  timeout -> assert(NO_LOST_WAKEUP)
}
