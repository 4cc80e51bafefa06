/*
 * The block exchange of channel/exchange.cpp, for SPIN.
 *
 * One writer process and one reader process run acquire and release as the C++ code does, on
 * a ring of N blocks (a second writer, WRITERS below, shows why the code allows only one). Every cursor and flag operation there is a seq_cst atomic, so SPIN's
 * interleaving of statements is the memory model to check against, as long as each shared
 * access of the code is one statement here: each load, each compare-exchange and each event
 * operation below is its own step, and no step holds two of them. The atomic blocks only join
 * such an access with work on the process's own locals (which nobody else can observe, so
 * doing it in the same step changes no interleaving and saves states) and with bookkeeping
 * that only the assertions read.
 *
 * The code never computes with block indexes, it only follows next and prev, so a ring of 4 or
 * 5 blocks behaves like the ring of 512; K, a few times N, makes every cursor wrap.
 *
 * Knobs, given to spin as -D:
 *   N              blocks in the ring
 *   K              blocks the writer commits
 *   WRITER_PAIRS   the writer may also hold two blocks at once and release them in either order
 *   READER_PAIRS   the same for the reader
 *   ARC_OWNERS     also check that every block lies in the arc its owner names (see check_ring)
 *   WRITERS        writer processes sharing the writer role: 1, as the code requires, or 2 to
 *                  show why (each of the two then takes one block at a time; WRITER_PAIRS has
 *                  no effect)
 *   WRITER_RUNS    the writer also takes runs: up to RUN blocks in one move of its head, given
 *                  back by the run release (one tail move and one wake test when the run starts
 *                  at the tail, else a flag on each block); alone, and with WRITER_PAIRS also
 *                  followed by a second run or single block, the two released in either order
 *   READER_RUNS    the same for the reader
 *   RUN            the longest run asked for (runs of 2 and of RUN are asked)
 *   FAULT          one deliberate mistake, to show that the checks can fail (list below)
 *
 * What is checked:
 *   - the reader gets sequence numbers 0, 1, ..., K-1 in order, each once (0 is the empty
 *     block of the lay-out), and acquires only committed blocks; the writer acquires only free
 *     ones (ghost owners, asserted at the head compare-exchange);
 *   - the cursor order and, with ARC_OWNERS, the arcs, in every reachable state (check_ring);
 *   - no deadlock: a sleeping side is not a valid end state, so SPIN reports any state where
 *     one side sleeps and the other has finished or sleeps too;
 *   - the LTL property all_read: every run ends with the reader having taken its K blocks.
 */

#ifndef N
#define N 5
#endif
#ifndef K
#define K 12
#endif
#ifndef WRITER_PAIRS
#define WRITER_PAIRS 1
#endif
#ifndef READER_PAIRS
#define READER_PAIRS 1
#endif
#ifndef ARC_OWNERS
#define ARC_OWNERS 1
#endif
#ifndef WRITERS
#define WRITERS 1
#endif
#ifndef WRITER_RUNS
#define WRITER_RUNS 0
#endif
#ifndef READER_RUNS
#define READER_RUNS 0
#endif
#ifndef RUN
#define RUN 3
#endif

/* The faults. Each is a plausible simplification of the code that the checks must reject. */
#define SOUND       0   /* the code as it is */
#define WAKE_NONE   1   /* release never signals the other side */
#define WAKE_WRONG  2   /* release compares the other head with prev[next[a]], that is with a */
#define WAKE_EARLY  3   /* release loads the other head before it moves its tail */
#define NO_FLAG     4   /* release carries its tail up to its head, flagged or not */
#define ONE_STEP    5   /* release moves its tail one block, whichever block was released */
                        /* (with two blocks per side at most, the block this tail passes too
                           early is the one the other side never takes, next to its limit:
                           only the arc check sees it) */
#define NO_GAP      6   /* acquire sleeps only at the limit itself, so it takes the last block */
#define RUN_WAKE_LAST 7 /* a run release tests the other head only where the last of the run's
                           single releases would, never against the old tail's prev */
#define RUN_PAST_LIMIT 8 /* a run acquire tests only its first block against the limit */
#define RUN_NO_CARRY 9  /* a run release at the tail leaves the blocks released ahead of it */
#ifndef FAULT
#define FAULT SOUND
#endif

/* Whose head release compares with the other side's, once it has moved its tail from a. */
#if FAULT == WAKE_WRONG
#define WAKE_BLOCK(a) prev[next[a]]
#else
#define WAKE_BLOCK(a) prev[a]
#endif

/* Ghost owners of a block, read only by assertions. */
#define FREE      0
#define WRITING   1   /* acquired by the writer, not yet released */
#define COMMITTED 2   /* released by the writer, not yet acquired by the reader */
#define READING   3   /* acquired by the reader, not yet released */

/* The region. next and prev are written once, by the lay-out, like the code's. */
byte next[N];
byte prev[N];
byte read_tail;
byte read_head;
byte write_tail;
byte write_head;
/* read_done and write_done. SPIN cannot hand an array to an inline, so the two flag arrays are
   reached through the side's number. */
typedef flags { bit done[N] };
flags side[2];
#define READER_SIDE 0
#define WRITER_SIDE 1
#define read_done  side[READER_SIDE].done
#define write_done side[WRITER_SIDE].done
/* The payload: the writer's sequence number. Block 0 starts as the lay-out's empty block,
   number 0. Numbers are never reused (K < 256), so a stale block shows up as a wrong number
   instead of passing for a new one. */
byte data[N];

/* Auto-reset events, one bit each: a signal while set adds nothing. */
bit filled_event;   /* the writer signals, the reader waits */
bit avail_event;    /* the reader signals, the writer waits */

byte owner[N];
bit reader_finished;

#if WRITERS > 1
/* With two writers the numbers go out in the order blocks are acquired, which is ring order:
   the number of a block is given to it at the writer's head compare-exchange. */
byte number[N];
byte issued = 1;
#endif

/*
 * The invariant of the cursors, checked inside every step that changes a cursor, a flag or an
 * owner; together with the lay-out that is every reachable state. i, s, rh, wt and wh are the
 * calling process's scratch locals, zero outside this check.
 *
 * Following next from read_tail, the cursors come in the order read_head, write_tail,
 * write_head: they cut the ring into the reader's blocks [read_tail, read_head), the committed
 * ones [read_head, write_tail), the writer's [write_tail, write_head) and the free ones
 * [write_head, read_tail). Neither side takes the last block of its arc, so the committed and
 * the free arcs are never empty: read_head != write_tail and write_head != read_tail.
 *
 * With ARC_OWNERS each block must also be where its owner says: a side's own arc holds blocks
 * it has acquired (unflagged) or released (flagged, waiting for the tail to carry them over);
 * the committed and the free arcs hold committed and free blocks, unflagged. The block at a
 * tail may have lost its flag already: between the flag's compare-exchange and the tail's, a
 * release is carrying it over.
 */
inline check_ring()
{
  i = read_tail;
  s = 0;
  rh = N; wt = N; wh = N;
  do
  :: s == N -> break
  :: else ->
     if
     :: i == read_head -> rh = s
     :: else
     fi;
     if
     :: i == write_tail -> wt = s
     :: else
     fi;
     if
     :: i == write_head -> wh = s
     :: else
     fi;
     i = next[i];
     s++
  od;
  assert(i == read_tail);
  assert(rh < wt && wt <= wh && wh < N);
#if ARC_OWNERS
  s = 0;
  do
  :: s == N -> break
  :: s < rh ->
     assert(!write_done[i] && (owner[i] == READING && !read_done[i] ||
                               owner[i] == FREE && (read_done[i] || s == 0)));
     i = next[i]; s++
  :: s >= rh && s < wt ->
     assert(owner[i] == COMMITTED && !read_done[i] && !write_done[i]);
     i = next[i]; s++
  :: s >= wt && s < wh ->
     assert(!read_done[i] && (owner[i] == WRITING && !write_done[i] ||
                              owner[i] == COMMITTED && (write_done[i] || s == wt)));
     i = next[i]; s++
  :: s >= wh && s < N ->
     assert(owner[i] == FREE && !read_done[i] && !write_done[i]);
     i = next[i]; s++
  od;
#endif
  i = 0; s = 0; rh = 0; wt = 0; wh = 0
}

/*
 * acquire, for either side; the role's words are the parameters, as ring_role is in the code.
 * The block goes to got. h, L, n are the calling process's locals, zero between operations so
 * that dead values do not split states.
 */
inline acquire(head, limit, wait_event, expect_owner, new_owner, got)
{
  do
  :: /* Only this side moves its head, but it is still a load of shared memory. */
     h = head;
     /* The load that decides whether to sleep: the other side may move its tail right after
        it. next never changes, so following it is no shared access. */
     atomic {
       L = limit;
       n = next[h];
#if FAULT == NO_GAP
       if
       :: h == L -> sleep = true
       :: else
       fi;
#else
       if
       :: n == L -> sleep = true
       :: else
       fi;
#endif
       L = 0
     }
     if
     :: sleep ->
        /* Blocks until signalled and consumes the signal as it wakes: a signal sent before the
           wait starts is kept, not lost. */
        atomic { wait_event -> wait_event = 0; sleep = false; h = 0; n = 0 }
     :: else ->
        /* The head compare-exchange. The block becomes this side's at exactly this instant,
           so the ghost hand-over goes with it. It cannot fail, only this side moves its head,
           but it is modelled as the code has it. */
        atomic {
          if
          :: head == h ->
             head = n;
             assert(owner[h] == expect_owner);
             owner[h] = new_owner;
#if WRITERS > 1
             if
             :: new_owner == WRITING -> number[h] = issued; issued++
             :: else
             fi;
#endif
             got = h;
             h = 0; n = 0;
             check_ring();
             break
          :: else ->
             h = 0; n = 0
          fi
        }
     fi
  od
}

/* The loop of release that carries the tail over released blocks, one at a time. */
inline carry(me, head, tail, other_head, wake_event)
{
  do
  :: /* Only this side moves its tail. */
     a = tail;
#if FAULT == NO_FLAG || FAULT == ONE_STEP
     atomic {
       if
       :: a == head -> a = 0; break
       :: else -> side[me].done[a] = 0
       fi
     }
#else
     /* The block at the tail is carried over only once released; one released ahead of it
        stays flagged for whoever releases the tail block. */
     atomic {
       if
       :: side[me].done[a] == 1 -> side[me].done[a] = 0; check_ring()
       :: else -> a = 0; break
       fi
     }
#endif
#if FAULT == WAKE_EARLY
     atomic {
       o = other_head;
       if
       :: o == prev[a] -> signal = true
       :: else
       fi;
       o = 0
     }
#endif
     /* The tail compare-exchange. Only this side moves its tail, so it always succeeds; the
        code ignores its outcome and so does the model. */
     atomic {
       if
       :: tail == a -> tail = next[a]
       :: else
       fi;
#if FAULT == WAKE_NONE || FAULT == WAKE_EARLY
       a = 0;
#endif
       check_ring()
     }
#if FAULT != WAKE_NONE && FAULT != WAKE_EARLY
     /* The other side sleeps only when the block after its head is our old tail a, so only a
        head on prev[a] can be asleep. The load comes after the tail move: the other side moves
        its head and then loads our tail, we move our tail and then load its head, so at least
        one of the two sees the other's move. */
     atomic {
       o = other_head;
       if
       :: o == WAKE_BLOCK(a) -> signal = true
       :: else
       fi;
       o = 0;
       a = 0
     }
#endif
     /* The signal is its own step: between the decision and the store the other side may
        wake, consume an older signal and go back to sleep. */
     if
     :: atomic { signal -> signal = false; wake_event = 1 }
     :: else
     fi
#if FAULT == ONE_STEP
     ; break
#endif
  od
}

/*
 * release, for either side: me is this side's number, head, tail and other_head its cursors.
 * a, o and signal are the calling process's locals, zero between operations.
 *
 * The writer's payload is stored in the same step as the flag: nobody may look at the block
 * before the tail carries it over, after the flag store (the owner checks hold the reader to
 * that), so the two stores apart would add states but no behaviour.
 */
inline release(b, me, head, tail, other_head, wake_event, new_owner, payload)
{
  /* The flag store. From here on the caller no longer touches the block: the ghost hand-over
     goes with it. */
  atomic {
    data[b] = (me == WRITER_SIDE -> payload : data[b]);
    side[me].done[b] = 1;
    owner[b] = new_owner;
    b = 0;
    check_ring()
  }
  carry(me, head, tail, other_head, wake_event)
}

/*
 * The acquire of a run, for either side: up to max blocks from the head in one move of it, each
 * one a block that a single acquire would hand out next, all tested against the one limit
 * loaded. next never changes, so the walk along it joins the limit load in one step. The first
 * block goes to got and the number taken to cnt. e and k are the caller's scratch locals.
 */
inline acquire_run(head, limit, wait_event, expect_owner, new_owner, got, cnt, max)
{
  do
  :: h = head;
     atomic {
       L = limit;
       n = h;
       cnt = 0;
       do
#if FAULT == RUN_PAST_LIMIT
       :: cnt < max && (cnt > 0 || next[n] != L) -> n = next[n]; cnt++
#else
       :: cnt < max && next[n] != L -> n = next[n]; cnt++
#endif
       :: else -> break
       od;
       if
       :: cnt == 0 -> sleep = true
       :: else
       fi;
       L = 0
     }
     if
     :: sleep ->
        atomic { wait_event -> wait_event = 0; sleep = false; h = 0; n = 0 }
     :: else ->
        /* The head compare-exchange over the whole run: every block of it changes hands here. */
        atomic {
          if
          :: head == h ->
             head = n;
             e = h;
             k = 0;
             do
             :: k == cnt -> break
             :: else ->
                assert(owner[e] == expect_owner);
                owner[e] = new_owner;
                e = next[e];
                k++
             od;
             got = h;
             h = 0; n = 0; e = 0; k = 0;
             check_ring();
             break
          :: else ->
             h = 0; n = 0; cnt = 0
          fi
        }
     fi
  od
}

/*
 * The release of a run of cnt blocks from b. When the run starts at the tail, one tail move
 * carries the tail over all of it, and one wake test follows, against the prev of the old tail;
 * then the blocks released ahead of the run are carried as release does. Otherwise each block
 * is flagged as its single release would flag it, and carry finds the tail unreleased. The
 * writer's payload goes with the hand-over, numbered from payload along the run.
 */
inline release_run(b, cnt, me, head, tail, other_head, wake_event, new_owner, payload)
{
  /* Only this side moves its tail. */
  a = tail;
  if
  :: a == b ->
     atomic {
       e = b;
       k = 0;
       do
       :: k == cnt -> break
       :: else ->
          data[e] = (me == WRITER_SIDE -> payload + k : data[e]);
          owner[e] = new_owner;
#if FAULT == RUN_WAKE_LAST
          w = prev[e];
#else
          w = prev[a];
#endif
          e = next[e];
          k++
       od;
       /* The tail compare-exchange; it cannot fail, only this side moves its tail. */
       tail = e;
       e = 0; k = 0; b = 0; a = 0;
       check_ring()
     }
     atomic {
       o = other_head;
       if
       :: o == w -> signal = true
       :: else
       fi;
       o = 0;
       w = 0
     }
     if
     :: atomic { signal -> signal = false; wake_event = 1 }
     :: else
     fi
  :: else ->
     a = 0;
     e = b;
     k = 0;
     do
     :: k == cnt -> break
     :: else ->
        atomic {
          data[e] = (me == WRITER_SIDE -> payload + k : data[e]);
          side[me].done[e] = 1;
          owner[e] = new_owner;
          e = next[e];
          k++;
          check_ring()
        }
     od;
     e = 0; k = 0; b = 0
  fi;
#if FAULT == RUN_NO_CARRY
  skip
#else
  carry(me, head, tail, other_head, wake_event)
#endif
}

#define WRITER_ACQUIRE(got) \
  acquire(write_head, read_tail, avail_event, FREE, WRITING, got)
#define WRITER_RELEASE(b, number) \
  release(b, WRITER_SIDE, write_head, write_tail, read_head, filled_event, COMMITTED, number)
#define READER_ACQUIRE(got) \
  acquire(read_head, write_tail, filled_event, COMMITTED, READING, got)
#define READER_RELEASE(b) \
  release(b, READER_SIDE, read_head, read_tail, write_head, avail_event, FREE, 0)
#define WRITER_ACQUIRE_RUN(got, cnt, max) \
  acquire_run(write_head, read_tail, avail_event, FREE, WRITING, got, cnt, max)
#define WRITER_RELEASE_RUN(b, cnt, number) \
  release_run(b, cnt, WRITER_SIDE, write_head, write_tail, read_head, filled_event, COMMITTED, number)
#define READER_ACQUIRE_RUN(got, cnt, max) \
  acquire_run(read_head, write_tail, filled_event, COMMITTED, READING, got, cnt, max)
#define READER_RELEASE_RUN(b, cnt) \
  release_run(b, cnt, READER_SIDE, read_head, read_tail, write_head, avail_event, FREE, 0)

/* How long a run to ask for, at most left blocks: 2 or RUN. */
#define RUN_MAX(m, left) \
  if \
  :: m = 2 \
  :: m = RUN \
  fi; \
  if \
  :: m > left -> m = left \
  :: else \
  fi

/* The reader's look at a block it has just acquired: it holds the next number. */
#define READER_TAKES(b) \
  atomic { assert(data[b] == got); got++ }

/* The same for each block of a run. */
#define READER_TAKES_RUN(b, cnt) \
  atomic { \
    e = b; \
    k = 0; \
    do \
    :: k == cnt -> break \
    :: else -> assert(data[e] == got); got++; e = next[e]; k++ \
    od; \
    e = 0; k = 0 \
  }

/* Commits blocks numbered 1 to K, one at a time or two at a time; one of two writers commits
   one at a time, and the two share the numbers. */
proctype writer()
{
  byte seq = 1;
  byte b1, b2;
  byte h, L, n, a, o;
  bool sleep, signal;
  byte i, s, rh, wt, wh;
  byte c1, c2, m, e, k, w;

#if WRITERS > 1
  /* Both writers test the ghost count before they acquire, so both may pass it at K and
     commit K + 1 between them: one more block that the reader leaves alone. */
  do
  :: issued > K -> break
  :: issued <= K ->
     WRITER_ACQUIRE(b1);
     WRITER_RELEASE(b1, number[b1])
  od
#else
  do
  :: seq > K -> break
  :: seq <= K ->
     WRITER_ACQUIRE(b1);
     WRITER_RELEASE(b1, seq);
     seq++
#if WRITER_PAIRS
  :: seq < K ->
     WRITER_ACQUIRE(b1);
     WRITER_ACQUIRE(b2);
     if
     :: WRITER_RELEASE(b2, seq + 1); WRITER_RELEASE(b1, seq)
     :: WRITER_RELEASE(b1, seq); WRITER_RELEASE(b2, seq + 1)
     fi;
     seq = seq + 2
#endif
#if WRITER_RUNS
  :: seq <= K ->
     RUN_MAX(m, K + 1 - seq);
     WRITER_ACQUIRE_RUN(b1, c1, m);
     WRITER_RELEASE_RUN(b1, c1, seq);
     seq = seq + c1
#if WRITER_PAIRS
  /* A run and a second run or single block after it, released in either order. */
  :: seq < K ->
     RUN_MAX(m, K - seq);
     WRITER_ACQUIRE_RUN(b1, c1, m);
     if
     :: m = 1
     :: RUN_MAX(m, K + 1 - seq - c1)
     fi;
     WRITER_ACQUIRE_RUN(b2, c2, m);
     if
     :: WRITER_RELEASE_RUN(b2, c2, seq + c1); WRITER_RELEASE_RUN(b1, c1, seq)
     :: WRITER_RELEASE_RUN(b1, c1, seq); WRITER_RELEASE_RUN(b2, c2, seq + c1)
     fi;
     seq = seq + c1 + c2
#endif
#endif
  od
#endif
}

/*
 * Takes K blocks: the lay-out's empty block 0, then 1 to K-1. The reader gets a block only once
 * the block after it is committed too, so the writer's last block, K, stays committed.
 */
proctype reader()
{
  byte got = 0;
  byte b1, b2;
  byte h, L, n, a, o;
  bool sleep, signal;
  byte i, s, rh, wt, wh;
  byte c1, c2, m, e, k, w;

  do
  :: got == K -> break
  :: got < K ->
     READER_ACQUIRE(b1);
     READER_TAKES(b1);
     READER_RELEASE(b1)
#if READER_PAIRS
  :: got + 1 < K ->
     READER_ACQUIRE(b1);
     READER_TAKES(b1);
     READER_ACQUIRE(b2);
     READER_TAKES(b2);
     if
     :: READER_RELEASE(b2); READER_RELEASE(b1)
     :: READER_RELEASE(b1); READER_RELEASE(b2)
     fi
#endif
#if READER_RUNS
  :: got < K ->
     RUN_MAX(m, K - got);
     READER_ACQUIRE_RUN(b1, c1, m);
     READER_TAKES_RUN(b1, c1);
     READER_RELEASE_RUN(b1, c1)
#if READER_PAIRS
  :: got + 1 < K ->
     RUN_MAX(m, K - 1 - got);
     READER_ACQUIRE_RUN(b1, c1, m);
     READER_TAKES_RUN(b1, c1);
     if
     :: m = 1
     :: RUN_MAX(m, K - got)
     fi;
     READER_ACQUIRE_RUN(b2, c2, m);
     READER_TAKES_RUN(b2, c2);
     if
     :: READER_RELEASE_RUN(b2, c2); READER_RELEASE_RUN(b1, c1)
     :: READER_RELEASE_RUN(b1, c1); READER_RELEASE_RUN(b2, c2)
     fi
#endif
#endif
  od;
  reader_finished = 1
}

/* The lay-out of region_lay_out: ring 0 -> 1 -> ... -> N-1 -> 0, block 0 the one committed
   block, the others free. */
init
{
  byte i, s, rh, wt, wh;

  atomic {
    i = 0;
    do
    :: i == N -> break
    :: else ->
       next[i] = (i + 1) % N;
       prev[i] = (i + N - 1) % N;
       owner[i] = FREE;
       i++
    od;
    owner[0] = COMMITTED;
    data[0] = 0;
    read_tail = 0;
    read_head = 0;
    write_tail = 1;
    write_head = 1;
    check_ring();
    i = 0;
    do
    :: i == WRITERS -> break
    :: else -> run writer(); i++
    od;
    i = 0;
    run reader()
  }
}

/* The reader ends only after taking its K blocks, so every run that stops short of that, a
   deadlock included (SPIN extends a run that stops by stuttering), is a counterexample. */
ltl all_read { <> reader_finished }
