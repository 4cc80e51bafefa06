/*
 * A topic's protocol for SPIN: one publisher writing a log of N blocks, SUBS subscribers that
 * join, read, leave and die at any step, over SLOTS places (fewer than the subscribers, so
 * places are reused), as api/topic.cpp does it (open_block, blocking_place, start_subscriber,
 * next, jump, close_subscriber).
 *
 * The log: block s lives at index s % N and carries its number in `stamp` (WRITING while the
 * publisher lays it out) and in two data words written one after the other, so a torn read
 * shows. `head` is the number of blocks published. One statement per shared access; atomic
 * blocks only join an access with local or ghost work, or stand for one wider word of the code
 * (a place's control word is generation and state in one 64-bit word).
 *
 * A place: its control (state and generation), the position of the oldest block its owner
 * still reads, and its mark: 0 while free, else its holder + 1. The system frees the mark in
 * the step its holder dies (the killer's). A joiner takes a free mark first (as presence_take
 * does), raises the generation, sets its position, goes live, then loads head again and starts
 * over when the publisher may have passed its block.
 *
 * Policies: BLOCK, the publisher waits before overwriting a block a live place still reads; a
 * place in its way whose mark is free is taken for gone, by a compare-exchange on the control
 * word read before the look (the generation keeps a verdict on a dead owner off a new one).
 * The wait stands for the code's sleep with its re-checks: it ends when the place moves, its
 * control changes or its mark goes. A look at the places that finds none in the way leaves the
 * publisher free up to `room`: the slowest live position seen + N - 1, and at most W blocks
 * past the one it opens; it looks again only past room. A joiner the look missed counts on W:
 * it starts over unless head moved at most N - 2 - W blocks past its position. With P (BLOCK
 * only, as in the code), up to P blocks in a row are published only with a later one (a split
 * message's parts), and all are published before a look at the places. DROP, the publisher never waits, and a subscriber checks
 * the stamp after reading (seqlock); overwritten, it goes on from the oldest block held and
 * counts the blocks it lost.
 *
 * Not modelled: the framing inside blocks (packing, split messages), which the process tests
 * check by content; the sleep and wake of events, the pattern event.pml and append.pml check
 * (a seq_cst store then a seq_cst load of the other side's flag).
 *
 * What is checked:
 *   - BLOCK: a live subscriber reads every block from its start, each intact (stamp and data
 *     are the block's number before and after), whatever the others do or when they die;
 *   - DROP: every block a subscriber takes is intact and after the last one it took; what it
 *     skipped is exactly what it counted lost;
 *   - no place is held by two live owners at once (ghost `owners`);
 *   - the publisher publishes all K blocks and every subscriber ends: a dead one never holds
 *     the log (no invalid end state).
 *
 * Knobs (-D): N, K, SLOTS, SUBS, R (blocks each subscriber reads at most), W (the window), P,
 * POLICY (BLOCK or DROP), KILLS (subscribers the killer may kill), VICTIMS, FAULT.
 */

#ifndef N
#define N 3
#endif
#ifndef K
#define K 7
#endif
#ifndef SLOTS
#define SLOTS 2
#endif
#ifndef SUBS
#define SUBS 3
#endif
#ifndef R
#define R 2
#endif
/* the code's ROOM_WINDOW */
#ifndef W
#define W 1
#endif
/* the code's PARTS_PER_PUBLISH - 1: blocks whose publish may wait for a later block's */
#ifndef P
#define P 0
#endif
#if N - 2 - W < 0
#error "a joiner could never start: N - 2 - W must not be negative"
#endif
#define BLOCK 0
#define DROP 1
#ifndef POLICY
#define POLICY BLOCK
#endif
#if P > 0 && POLICY == DROP
#error "under drop every block is published: an overtaken subscriber counts back from head"
#endif
#ifndef KILLS
#define KILLS 1
#endif
/* the subscribers the killer may choose from: 0 .. VICTIMS - 1 */
#ifndef VICTIMS
#define VICTIMS 1
#endif

/* The broken variants. */
#define SOUND          0
#define POSITION_EARLY 1  /* a subscriber moves its position past a block before reading it */
#define DEAD_HOLDS     2  /* the publisher never looks at marks: a dead place holds the log */
#define NO_GENERATION  3  /* the gone verdict compares the state only, not the generation */
#define TAKE_BY_STATE  4  /* a joiner takes a place by its state word, not by its mark */
#define NO_VALIDATE    5  /* DROP: the stamp is not looked at again after the read */
#define NO_RECHECK     6  /* a joiner goes live without loading head again */
#define UNCAPPED       7  /* a look that finds no live place leaves room without the window */
#define NO_WINDOW      8  /* a joiner's bound does not count the window (needs W >= 2) */
#define LOOK_UNPUBLISHED 9 /* the publisher looks at the places with blocks it has not published */
#ifndef FAULT
#define FAULT SOUND
#endif

#define WRITING 255
#define NONE 255
#define FREE 0
#define JOINING 1
#define LIVE 2
#define GONE 3

byte head;
byte stamp[N];
byte d1[N];
byte d2[N];

byte state[SLOTS];
byte gen[SLOTS];
byte pos[SLOTS];
byte mark[SLOTS];

/* Ghosts. */
byte owners[SLOTS];     /* live processes using the place */
byte held[SUBS];        /* the place each subscriber holds, NONE when none */
bool killed[SUBS];

inline check_taken(j) {
  owners[j]++;
  assert(owners[j] == 1)
}

proctype publisher() {
  byte s = 0, i, seen_state, seen_gen, seen_pos, room = 0, deferred = 0;
  do
  :: s < K ->
#if POLICY == BLOCK
    if
    :: s >= N && s > room ->
#if FAULT != LOOK_UNPUBLISHED
      /* what it deferred is published before the look */
      head = s;
#endif
#if FAULT == UNCAPPED
      atomic { i = 0; room = K };
#else
      atomic { i = 0; room = s + W };
#endif
      do
      :: i < SLOTS ->
        atomic { seen_state = state[i]; seen_gen = gen[i] }
        if
        :: atomic { seen_state == LIVE -> seen_pos = pos[i] }
          if
          :: atomic { seen_pos + N > s ->
              if :: seen_pos + N - 1 < room -> room = seen_pos + N - 1 :: else -> skip fi;
              seen_pos = 0;
              i++ }
          :: atomic { seen_pos + N <= s -> seen_pos = 0 };
#if FAULT == DEAD_HOLDS
          (pos[i] + N > s || state[i] != seen_state || gen[i] != seen_gen)
#else
          if
          :: mark[i] == 0 ->
            atomic {
#if FAULT == NO_GENERATION
              if :: state[i] == LIVE -> state[i] = GONE :: else -> skip fi
#else
              if :: state[i] == LIVE && gen[i] == seen_gen -> state[i] = GONE :: else -> skip fi
#endif
            }
          :: else ->
            (pos[i] + N > s || state[i] != seen_state || gen[i] != seen_gen || mark[i] == 0)
          fi
#endif
          /* and looks at the same place again */
          fi
        :: else -> i++
        fi
      :: else -> break
      od;
      atomic { i = 0; seen_state = 0; seen_gen = 0 }
    :: else -> skip
    fi
#endif
#if POLICY == DROP
    stamp[s % N] = WRITING;
    d1[s % N] = s;
    d2[s % N] = s;
#else
    /* nobody reads the block under BLOCK: one data word shows a write under a reader */
    d1[s % N] = s;
#endif
    stamp[s % N] = s;
#if P > 0
    /* the code's parts of a split message: up to P blocks published with a later one */
    if
    :: deferred < P && s + 1 < K -> deferred++
    :: else -> head = s + 1; deferred = 0
    fi;
#else
    head = s + 1;
#endif
    s++
  :: else -> room = 0; break
  od;
}

/* An ended subscriber's locals, cleared so that ends reached by different paths are one state. */
#if POLICY == DROP
#define forget_drop() lost = 0; got = 0; start = 0
#else
#define forget_drop() skip
#endif
inline forget() {
  atomic { j = 0; h2 = 0; p = 0; o = 0; s1 = 0; v1 = 0; v2 = 0; reads = 0; forget_drop() }
}

proctype subscriber(byte me) {
  byte j, h2, p, o, s1, v1, v2, reads;
#if POLICY == DROP
  byte lost, got, start;
#endif
  {
    j = NONE;
    /* a free place, by its mark; all held is role_taken */
    select (o : 0 .. SLOTS - 1);
#if FAULT == TAKE_BY_STATE
    if
    :: state[o] == FREE || state[o] == GONE -> atomic { j = o; held[me] = o; check_taken(o); o = 0 }
    :: true -> o = 0
    fi;
#else
    if
    :: atomic { mark[o] == 0 -> mark[o] = me + 1; j = o; held[me] = o; check_taken(o); o = 0 }
    :: atomic { mark[o] != 0 -> o = 0 }  /* taken: role_taken, or another place */
    fi;
#endif
    if
    :: j == NONE -> goto gone
    :: else -> skip
    fi;
    atomic { gen[j] = gen[j] + 1; state[j] = JOINING };
    do
    :: p = head;
       pos[j] = p;
       state[j] = LIVE;
#if FAULT == NO_RECHECK
       break
#else
       h2 = head;
       if
#if FAULT == NO_WINDOW
       :: h2 - p <= N - 2 -> h2 = 0; break
#else
       :: h2 - p <= N - 2 - W -> h2 = 0; break
#endif
       :: else -> h2 = 0
       fi
#endif
    od;
#if POLICY == DROP
    start = p;
#endif
    do
    :: p < K && reads < R ->
      reads++;
      atomic { head > p -> s1 = stamp[p % N] };
#if FAULT == POSITION_EARLY
      pos[j] = p + 1;
#endif
#if POLICY == BLOCK
      atomic {
        v1 = d1[p % N];
        assert(s1 == p && v1 == p);
        p++;
        s1 = 0; v1 = 0
      };
#else
      v1 = d1[p % N];
      v2 = d2[p % N];
#if FAULT != NO_VALIDATE
      /* the seqlock's second look */
      atomic { if :: stamp[p % N] != s1 -> s1 = WRITING :: else -> skip fi };
#endif
      if
      :: s1 == p ->
        atomic { assert(v1 == p && v2 == p); got++; p++ }
      :: else ->
        /* overwritten: on from the oldest block held, counting what was skipped */
        atomic {
          o = head;
          if
          :: o >= N - 1 && o - (N - 1) > p -> o = o - (N - 1)
          :: else -> o = p + 1
          fi;
          lost = lost + (o - p);
          p = o;
          o = 0
        }
      fi;
      atomic { s1 = 0; v1 = 0; v2 = 0 };
#endif
      pos[j] = p
    :: true -> break
    od;
#if POLICY == DROP
    /* every block from the start taken or counted lost, none twice */
    assert(got + lost == p - start);
#endif
    state[j] = FREE;
    atomic { owners[j]--; mark[j] = 0; held[me] = NONE };
gone:
    forget()
  } unless { killed[me] -> forget() }
}

/* Kills up to KILLS subscribers, each at any step: its mark goes in the same step. */
proctype killer() {
  byte x, kills = 0;
end_killer:
  do
  :: kills < KILLS ->
#if VICTIMS > 1
    select (x : 0 .. VICTIMS - 1);
#else
    x = 0;
#endif
    atomic {
      !killed[x] ->
      killed[x] = true;
      kills++;
      if
      :: held[x] != NONE -> mark[held[x]] = 0; owners[held[x]]--; held[x] = NONE
      :: else -> skip
      fi
    }
  :: true -> break
  od
}

init {
  byte i;
  atomic {
    stamp[0] = WRITING;
    i = 0;
    do
    :: i < N -> stamp[i] = WRITING; i++
    :: else -> break
    od;
    i = 0;
    do
    :: i < SUBS -> held[i] = NONE; i++
    :: else -> break
    od;
    run publisher();
    i = 0;
    do
    :: i < SUBS -> run subscriber(i); i++
    :: else -> break
    od;
    run killer()
  }
}
