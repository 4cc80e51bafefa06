/*
 * Appending to the held-back block (channel/append.cpp, api/writer.cpp, api/reader.cpp), for SPIN.
 *
 * The writer appends messages into the held-back block, the last committed one, which the
 * reader is not handed until the writer commits the block after it. Each append is published
 * by a store of the block's size and followed by the wake test: signal the filled event when
 * the reader's head stands on the block. When the block is full the message goes into a new
 * block, which the writer commits (the commit's own wake test: the reader's head on the block
 * before it). The reader, when the ring has no block to hand it, reads the held-back block up
 * to its size without taking it, remembers how far it read, and skips that prefix once the
 * block is handed out; with nothing new it sleeps on the filled event.
 *
 * The exchange of blocks itself (flags, tails, free blocks, the avail event) is ring.pml's: here
 * the ring has room for every block, the writer's tail is one counter, the reader's head
 * another, and blocks are numbered in ring order. Each shared access of the code is one
 * statement (the size store, the head load, the tail move, each data slot, the event), so
 * SPIN's interleavings are those of the seq_cst code; the atomic blocks join such an access
 * only with the process's own locals and ghost assertions.
 *
 * Knobs (-D): C records a block holds, K messages, QUIET (below), FAULT (below).
 *
 * QUIET=1: the publish of a channel with the extension page on a system with an asymmetric
 * fence (Linux's membarrier). The writer stores the size with a release store and pays the wake
 * test only when the reader has announced that it will sleep; the reader watches the size while
 * it spins, and before it sleeps announces it, runs the fence and looks once more. A release
 * store followed by a load of another word may pass it (the store waits in the writer's store
 * buffer): that is modelled as a buffer of one store, drained at any moment, before any later
 * store goes in, by the writer's own fences and locked instructions (its commit's tail move),
 * and by the reader's fence, which runs a full barrier on every CPU running the writer. Without
 * the fence both sides can miss each other: the store-buffer pattern, which loses a wake-up.
 *
 * What is checked:
 *   - the reader gets messages 1, 2, ..., K in order, each once, and reads only slots the
 *     writer filled (a slot is 0 until written);
 *   - the writer never writes into a block the reader has been handed;
 *   - no lost wake-up: a reader asleep when the writer has finished is an invalid end state.
 */

#ifndef C
#define C 2
#endif
/* K - 1 not a multiple of C: the last message is an append, not a commit. */
#ifndef K
#define K 8
#endif
/* Block 0 is the lay-out's, committed and empty: the first append block. */
#define BLOCKS ((K + C - 1) / C + 2)
/* One slot more per block than C, for the fault that appends to a full block. */
#define SLOTS (C + 1)

#define SOUND         0   /* the code as it is */
#define WAKE_EARLY    1   /* the append's wake test comes before the size is published */
#define NO_WAKE       2   /* an append never signals */
#define PUBLISH_EARLY 3   /* the size is published before the message is written */
#define SKIP_TWICE    4   /* a handed-out block is read from twice the prefix read ahead */
#define APPEND_LATE   5   /* a full block: commit the next one empty, then append to the old */
#define NO_FENCE      6   /* QUIET: the reader announces and looks again without the fence */
#define ANNOUNCE_LATE 7   /* QUIET: the reader looks again, then announces and sleeps */
#define NO_TEST       8   /* QUIET: the writer never looks at the announcement */
#ifndef FAULT
#define FAULT SOUND
#endif
#ifndef QUIET
#define QUIET 0
#endif

byte data[BLOCKS * SLOTS];
byte size[BLOCKS];      /* published records of each block */
byte write_tail = 1;    /* blocks before it are committed */
byte read_head = 0;     /* blocks before it have been handed to the reader */
bit filled_event;
bit announced;          /* QUIET: the reader is about to sleep, or asleep */
/* QUIET: the writer's store buffer, one size store deep. */
byte buffered_block;
byte buffered_size;
bit buffered;

#define SLOT(b, i) data[(b) * SLOTS + (i)]

/* The wake test after an append or a commit: the reader sleeps only with its head on b. */
inline wake_if_on(b)
{
  if
  :: read_head == b -> filled_event = 1
  :: else
  fi
}

/* The buffered store reaches memory. */
inline drain()
{
  atomic {
    if
    :: buffered -> size[buffered_block] = buffered_size; buffered = 0
    :: else
    fi
  }
}

/* The append's publish of `n` records in block b. */
inline publish(b, n)
{
#if QUIET
  drain();
  atomic { buffered_block = b; buffered_size = n; buffered = 1 };
#if FAULT != NO_TEST
  if
  :: announced == 1 -> drain(); wake_if_on(b)
  :: else
  fi
#endif
#else
  size[b] = n;
  wake_if_on(b)
#endif
}

/* The store buffer drains by itself at any moment. */
active proctype memory()
{
end:
  do
  :: buffered -> drain()
  od
}

active proctype writer()
{
  byte m = 1;
  byte held_back = 0;
  byte used = 0;
  byte old;
  do
  :: m > K -> break
  :: m <= K && used < C ->
#if FAULT == PUBLISH_EARLY
     size[held_back] = used + 1;
#endif
     atomic { assert(held_back >= read_head); SLOT(held_back, used) = m };
     used++;
#if FAULT == PUBLISH_EARLY
     wake_if_on(held_back);
#elif FAULT == WAKE_EARLY
     wake_if_on(held_back);
     size[held_back] = used;
#elif FAULT == NO_WAKE
     size[held_back] = used;
#else
     publish(held_back, used);
#endif
     m++
  :: m <= K && used == C ->
#if FAULT == APPEND_LATE
     old = held_back;
     held_back = write_tail;
     write_tail++;
     wake_if_on(old);
     atomic { assert(old >= read_head); SLOT(old, C) = m };
     size[old] = C + 1;
     wake_if_on(old);
     used = 0;
#else
     /* The commit's tail move is a locked instruction: the buffered store goes first. */
     drain();
     /* The new block is the writer's own until the commit: filling it is private. */
     atomic { old = held_back; held_back = write_tail; SLOT(held_back, 0) = m; size[held_back] = 1 };
     used = 1;
     write_tail++;
     wake_if_on(old);
#endif
     m++
  od
}

active proctype reader()
{
  byte got = 0;
  byte pos = 0;     /* records of the block at the head already read */
  byte s;
  byte limit;
  byte v;
  do
  :: got == K -> break
  :: else ->
     limit = write_tail;
     if
     :: read_head + 1 < limit ->
        /* The block at the head is handed out; its size is final. */
        read_head++;
        s = size[read_head - 1];
#if FAULT == SKIP_TWICE
        pos = pos + pos;
#endif
        do
        :: pos >= s -> break
        :: else ->
           v = SLOT(read_head - 1, pos);
           atomic { assert(v == got + 1); got++; pos++ }
        od;
        pos = 0
     :: else ->
        /* The head stands on the held-back block. */
        s = size[read_head];
        if
        :: s > pos ->
           do
           :: pos >= s -> break
           :: else ->
              v = SLOT(read_head, pos);
              atomic { assert(v == got + 1); got++; pos++ }
           od
        :: else ->
#if QUIET
           /* Announce, fence, look again; sleep only if nothing came. */
#if FAULT == ANNOUNCE_LATE
           limit = write_tail;
           s = size[read_head];
           announced = 1;
           drain();
#else
           announced = 1;
#if FAULT != NO_FENCE
           drain();
#endif
           limit = write_tail;
           s = size[read_head];
#endif
           if
           :: read_head + 1 < limit || s > pos -> skip
           :: else -> atomic { filled_event == 1 -> filled_event = 0 }
           fi;
           announced = 0
#else
           atomic { filled_event == 1 -> filled_event = 0 }
#endif
        fi
     fi
  od
}
