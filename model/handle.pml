/*
 * The wait handle's wake-up (channel/ring.h wake_peer_handle, channel/endpoint.cpp
 * endpoint_arm_handle): the side's armed word in line 4 of the extension page (0 or 1) and the
 * FIFO whose bytes make its handle readable. Told for the reader; the writer's handle for room
 * runs the same steps with the roles swapped.
 *
 * The writer sends MESSAGES messages. Each send publishes (the tail move, or the held-back
 * block's size) and then, where it would test whether the reader may be asleep, loads the word:
 * on 1 it takes it (exchange to 0) and, when that gave 1, writes one byte into the FIFO. The
 * reader, in the user's loop, receives with a zero timeout until it finds nothing; then it
 * arms: it drains the FIFO (one read), stores 1 and looks at the ring once more before it
 * returns timed_out, and the loop waits until the FIFO holds a byte (the epoll wait). A byte
 * written for a message the reader found in that last look is drained at its next arm.
 *
 * Every shared access is one statement: the publish, the writer's load of the word, its
 * exchange, the FIFO write, the reader's drain, its store of 1 and its load of the ring. The publish, the writer's load, the reader's store of 1 and its
 * re-check are seq_cst in the code, so SPIN's interleaving is the order they are seen in: the
 * store-buffer pattern that needs all four seq_cst. A weaker pair lets a load overtake the store
 * before it, which is what the CHECK_FIRST and ARM_LATE faults write out.
 *
 * QUIET=1: a channel of quiet appends (channel/append.cpp). The writer's publish is a release
 * store, which the CPU may keep in its store buffer past the relaxed load of the word after it:
 * modelled as a buffer of one publish, drained at any moment, by the writer's own fence (taken
 * only when it found the word 1, before the exchange) and by the reader's asymmetric fence, which
 * the arm runs between its store of 1 and its look. A refused fence (FENCE_REFUSED) fires the
 * handle at once instead: the loop's next receive looks again.
 *
 * What is checked: no lost wake-up. In a state where nobody can move, the reader is not
 * waiting on an empty FIFO while a message it has not received is published.
 */

#ifndef MESSAGES
#define MESSAGES 3
#endif

#define SOUND        0
#define CHECK_FIRST  1  /* the writer loads the word before it publishes */
#define ARM_LATE     2  /* the reader re-checks the ring before it stores 1 */
#define DRAIN_LATE   3  /* the reader drains the FIFO after it armed and looked again */
#define NO_FENCE     4  /* QUIET: the arm looks again without the fence and without firing */
#define NO_TEST      5  /* QUIET: the writer never loads the word */
#ifndef FAULT
#define FAULT SOUND
#endif
#ifndef QUIET
#define QUIET 0
#endif
#ifndef FENCE_REFUSED
#define FENCE_REFUSED 0
#endif

byte published;   /* messages the writer has published */
byte received;    /* messages the reader has received */
byte word;        /* the waiting word: 0, 1 or 2 */
byte fifo;        /* bytes in the FIFO */
bit buffered;     /* QUIET: the writer's last publish is still in its store buffer */

/* Checked only where nobody can move, so the store buffer has drained: `published` is all. */
#define NO_LOST_WAKEUP (received == MESSAGES || fifo > 0 || published == received)

/* QUIET: the buffered publish reaches memory. */
inline drain()
{
  atomic {
    if
    :: buffered -> published++; buffered = 0
    :: else
    fi
  }
}

inline fire()
{
  if
  :: word == 1 ->
     atomic { took = (word == 1); word = 0 }
     if
     :: took -> fifo++; took = false
     :: else
     fi
  :: else
  fi
}

#if QUIET
/* The store buffer drains by itself at any moment. */
proctype memory()
{
end:
  do
  :: buffered -> drain()
  od
}
#endif

proctype writer()
{
  bool took = false;
#if QUIET
  byte sent = 0;
  do
  :: sent == MESSAGES -> break
  :: else ->
     /* The release store: into the buffer, after the one before it reached memory. */
     drain();
     atomic { buffered = 1; sent++ };
#if FAULT != NO_TEST
     /* The relaxed load of the word; on 1, the fence, then the wake as below. */
     if
     :: word == 1 -> drain(); fire()
     :: else
     fi
#endif
  od
#else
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
#endif
}

proctype reader()
{
  byte seen = 0;
  do
  :: received == MESSAGES -> break
  :: else ->
     /* receive(0): takes what is published. */
     seen = published;
     if
     :: seen > received -> received++; goto next
     :: else
     fi;
     /* Found nothing: arm. */
#if FAULT == ARM_LATE
     fifo = 0;
     seen = published;
     word = 1;
#elif FAULT == DRAIN_LATE
     word = 1;
     seen = published;
     fifo = 0;
#elif QUIET
     fifo = 0;
     word = 1;
#if FENCE_REFUSED
     fifo++;     /* the fence refused: the handle fires at once */
#elif FAULT != NO_FENCE
     drain();    /* the asymmetric fence: the writer's buffered publish is seen */
#endif
     seen = published;
#else
     fifo = 0;   /* the drain */
     word = 1;
     seen = published;
#endif
     if
     :: seen > received -> received++; goto next
     :: else
     fi;
     /* The user's loop waits until the handle is readable. */
end_wait:
     fifo > 0;
next:
     skip
  od
}

init
{
#if QUIET
  atomic { run writer(); run reader(); run memory() }
#else
  atomic { run writer(); run reader() }
#endif
  timeout -> assert(NO_LOST_WAKEUP)
}
