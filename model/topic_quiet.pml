/*
 * A topic's quiet publish against subscribers that sleep (api/topic.cpp publish, wake_places,
 * reclaim_sleeper, receive's sleep, wait_together, arm_handle, take_sleep_word), for SPIN.
 *
 * Where the publisher's process takes part in the asymmetric fence (Linux's membarrier), a
 * publish is a release store of head followed by a relaxed load of `sleepers`, the count of
 * places whose owner may sleep or whose wait handle is armed. A release store followed by a
 * load of another word may pass it: the store waits in the publisher's store buffer. That is
 * modelled as append.pml does: a buffer of one store, drained at any moment, before the next
 * store goes in, by the publisher's own full fence (taken when it saw `sleepers` raised, before
 * it looks at the places) and by a subscriber's asymmetric fence, which runs a full barrier on
 * the publisher's CPU. Without that fence the sleeper and the publisher can miss each other
 * (the store-buffer pattern) and a wake-up is lost.
 *
 * A subscriber in its receive looks at head; with nothing new it raises its place's sleep word
 * (its generation, never 0) and `sleepers`, runs the fence, looks once more and sleeps on its
 * event; a fence refused cuts the sleep short (the code's 1 ms), so that sleep ends by itself.
 * The mixed wait_any raises every subscriber's word, runs one fence and looks at every item:
 * per place it is this same order. A subscriber with a wait handle (HANDLE) instead drains its
 * FIFO, raises `sleepers`, exchanges its armed word to 1, fences (refused: fires its own handle
 * at once), looks again and waits for a byte in its FIFO.
 *
 * DEAD=1 adds a place whose owner raised its word and was killed asleep, its mark freed. The
 * publisher, looking at an asleep place's mark now and then, takes a dead owner's word off by a
 * compare-exchange on the tag it read and lowers the count; a successor that takes the place
 * takes whatever word it finds off by an exchange, then reads from head on with its own tag.
 *
 * Each shared access is one statement; atomic blocks join one only with locals, or stand for
 * one read-modify-write of the code.
 *
 * What is checked:
 *   - no lost wake-up: every subscriber gets every message published after it started (one
 *     left asleep, or waiting on an empty FIFO, with a message it has not taken never ends);
 *   - the count is exact: once all are done, `sleepers` is the number of raised words and armed
 *     words (less skips a sleeper, more wakes nobody at every publish).
 *
 * Knobs (-D): MESSAGES, SUBS, HANDLE (the last subscriber arms a handle instead of sleeping),
 * DEAD, FENCE_REFUSED, FAULT.
 */

#ifndef MESSAGES
#define MESSAGES 3
#endif
#ifndef SUBS
#define SUBS 2
#endif
#ifndef HANDLE
#define HANDLE 0
#endif
#ifndef DEAD
#define DEAD 0
#endif
#ifndef FENCE_REFUSED
#define FENCE_REFUSED 0
#endif

#define SOUND          0
#define NO_FENCE       1  /* the sleeper raises and looks again without the fence */
#define LOOK_FIRST     2  /* the sleeper looks again, then raises and sleeps */
#define NO_TEST        3  /* the publisher never loads `sleepers` */
#define RECLAIM_BLIND  4  /* the publisher takes a dead owner's word off without the tag */
#define NO_REFUSED_FIRE 5 /* HANDLE: a refused fence leaves the armed handle unfired */
#define JOIN_CLEARS    6  /* DEAD: the successor clears the word it finds without lowering the count */
#ifndef FAULT
#define FAULT SOUND
#endif

/* The live places, then the dead one's. */
#define PLACES (SUBS + DEAD)

byte head;               /* in memory */
byte buffered_head;
bit buffered;            /* the publisher's last store of head is still in its store buffer */
byte sleepers;
byte sleeping[PLACES];   /* 0, or the owner's tag */
bit event[PLACES];
bit armed[PLACES];
byte fifo[PLACES];
bit mark[PLACES];        /* held */
byte received[PLACES];
bit done[PLACES];

inline drain()
{
  atomic {
    if
    :: buffered -> head = buffered_head; buffered = 0
    :: else
    fi
  }
}

/* The store buffer drains by itself at any moment. */
active proctype memory()
{
end:
  do
  :: buffered -> drain()
  od
}

/* wake_places, after the publisher saw `sleepers` raised and ran its full fence. */
inline wake_places()
{
  i = 0;
  do
  :: i == PLACES -> break
  :: else ->
     tag = sleeping[i];
     if
     :: tag != 0 && mark[i] == 0 ->
        /* reclaim_sleeper: the mark is free. (The code looks only every few wakes: any
           subset of these looks.) */
        if
        :: true ->
#if FAULT == RECLAIM_BLIND
           sleeping[i] = 0; sleepers--;
#else
           atomic { if :: sleeping[i] == tag -> sleeping[i] = 0; sleepers-- :: else fi };
#endif
           tag = 0
        :: true -> skip
        fi
     :: else
     fi;
     if
     :: tag != 0 -> event[i] = 1
     :: else
     fi;
     if
     :: armed[i] == 1 ->
        atomic { took = armed[i]; armed[i] = 0 };
        if
        :: took -> fifo[i]++; sleepers--
        :: else
        fi
     :: else
     fi;
     i++
  od
}

active proctype publisher()
{
  byte m = 0;
  byte i;
  byte tag;
  bit took;
  do
  :: m == MESSAGES -> break
  :: else ->
     m++;
     drain();
     atomic { buffered_head = m; buffered = 1 };
#if FAULT != NO_TEST
     if
     :: sleepers > 0 -> drain(); wake_places()
     :: else
     fi
#endif
  od
}

/* The asymmetric fence; refused, it orders nothing. */
inline fence()
{
#if !FENCE_REFUSED && FAULT != NO_FENCE
  drain()
#else
  skip
#endif
}

inline take_word(me)
{
  atomic { if :: sleeping[me] != 0 -> sleeping[me] = 0; sleepers-- :: else fi }
}

/* A receive that sleeps on its event when it finds nothing. */
proctype subscriber(byte me; byte tag)
{
  byte seen;
  do
  :: received[me] == MESSAGES -> break
  :: else ->
     seen = head;
     if
     :: seen > received[me] -> received[me]++
     :: else ->
#if FAULT == LOOK_FIRST
        seen = head;
        sleeping[me] = tag;
        sleepers++;
        fence();
#else
        sleeping[me] = tag;
        sleepers++;
        fence();
        seen = head;
#endif
        if
        :: seen > received[me] -> skip
        :: else ->
#if FENCE_REFUSED
           /* The sleep is cut short: it ends on the event or by itself. */
           if
           :: atomic { event[me] == 1 -> event[me] = 0 }
           :: true
           fi
#else
           atomic { event[me] == 1 -> event[me] = 0 }
#endif
        fi;
        take_word(me)
     fi
  od;
  done[me] = 1
}

/* A user's loop over the wait handle: receive(0) until nothing, arm, wait for the FIFO. */
proctype handle_owner(byte me)
{
  byte seen;
  bit was;
  do
  :: received[me] == MESSAGES -> break
  :: else ->
     seen = head;
     if
     :: seen > received[me] -> received[me]++
     :: else ->
        fifo[me] = 0;   /* the drain */
        sleepers++;
        atomic { was = armed[me]; armed[me] = 1 };
        if :: was -> sleepers-- :: else fi;
#if FENCE_REFUSED
#if FAULT != NO_REFUSED_FIRE
        fifo[me]++;     /* the arm fires its own handle */
#endif
#else
        fence();
#endif
        seen = head;
        if
        :: seen > received[me] -> skip
        :: else -> fifo[me] > 0
        fi
     fi
  od;
  done[me] = 1
}

#if DEAD
/* The dead owner's successor: it takes the place's mark, takes the word it finds off, and
   reads from head on (start_at::next) with its own tag. */
proctype successor(byte me)
{
  mark[me] == 0;
  mark[me] = 1;
#if FAULT == JOIN_CLEARS
  sleeping[me] = 0;
#else
  take_word(me);
#endif
  received[me] = head;
  run subscriber(me, 2)
}
#endif

init
{
  byte k;
  byte counted;
  atomic {
    k = 0;
    do
    :: k == SUBS -> break
    :: else ->
       mark[k] = 1;
#if HANDLE
       if
       :: k == SUBS - 1 -> run handle_owner(k)
       :: else -> run subscriber(k, 1)
       fi;
#else
       run subscriber(k, 1);
#endif
       k++
    od;
#if DEAD
    /* Killed asleep: its word raised and counted, its mark gone. */
    sleeping[SUBS] = 1;
    sleepers++;
    run successor(SUBS);
#endif
  }
  timeout ->
    k = 0;
    do
    :: k == PLACES -> break
    :: else ->
       assert(done[k] == 1);
       counted = counted + (sleeping[k] != 0) + armed[k];
       k++
    od;
    assert(sleepers == counted)
}
