/*
 * A topic subscriber that watches the next record's header word instead of head (api/topic.cpp
 * seal_record, open_block, watch_next, sealed_end), for SPIN.
 *
 * The log is N blocks of C records, block s at index s % N, so each index is written again on
 * the next lap and holds the last lap's records until then. The publisher writes a record's
 * payload, zeroes the next record's header word, then stores the record's header (release),
 * then publishes head (block and fill in one word); opening a block it sets the stamp to
 * "writing", zeroes the first header word, and stamps the block's number. Under block it opens
 * block s only once the subscriber's position is past s - N. The subscriber, having read all
 * that head told it, looks at the header word at its offset: not 0 (and the stamp still its
 * block's), it takes the record without looking at head; 0, it looks at head. With nothing new
 * it waits until head or that word changes.
 *
 * The publisher may die at any step of a record (DEATH=1; an open of a block is one step here);
 * a successor then goes on after the last record sealed in the block head stands on
 * (sealed_end: a header stored counts as published, since a watching subscriber may have taken
 * it), numbering on from there, in a new block.
 *
 * A record's zeroing of the next word matters only from the third record of a block on: the
 * first two are each reached by head (head never stands on a block with fill 0 but block 0's,
 * fresh and zero), so the watch of a stale word needs C >= 3 and a second lap.
 *
 * Every shared access is one statement: the release and acquire pairs make SPIN's interleaving
 * the order they are seen in; the faults write out the orders that break it.
 *
 * What is checked: the subscriber gets messages 1, 2, ..., in order, each once and whole (the
 * payload read is the message the header announced), and waits for ever on none (an invalid end
 * state); the publisher never writes a block the subscriber still reads.
 *
 * Knobs (-D): N, C, K, DEATH, FAULT.
 */

#ifndef N
#define N 2
#endif
#ifndef C
#define C 2
#endif
#ifndef K
#define K 6
#endif
#ifndef DEATH
#define DEATH 0
#endif

#define SOUND         0
#define NO_ZERO       1  /* a record leaves the next header word as the last lap left it */
#define ZERO_LATE     2  /* the next word is zeroed after the header is stored */
#define HEADER_FIRST  3  /* the header is stored before the payload */
#define NO_ADOPT      4  /* DEATH: the successor goes on from head's fill, not the last sealed record */
#ifndef FAULT
#define FAULT SOUND
#endif

#define CP (C + 1)
#define WRITING 255
#define AT(s, i) ((s) % N * C + (i))

byte hdr[N * C];     /* 0, or a header */
byte pay[N * C];     /* the message number */
byte stamp[N];
byte size[N];         /* records of a block, final once head has left it */
byte head;           /* block * CP + fill */
byte position;       /* the oldest block the subscriber still reads */
byte got;
bit dead;

/* Opens block s (the one before it had `used` records). */
inline open(s, used)
{
  /* Under block: the subscriber has left the block this one overwrites. */
  (s < N || position > s - N || got == K);
  atomic { assert(s < N || position > s - N || got == K); size[(s - 1) % N] = used; stamp[s % N] = WRITING };
  hdr[AT(s, 0)] = 0;
  stamp[s % N] = s
}

/* The publisher; after its death (DEATH, at any step of a record) its successor goes on. Each
   record's steps: its payload, the next header word zeroed, its header, head. */
active proctype publisher()
{
  byte m = 1;
  byte s = 0;
  byte used = 0;
  byte step = 0;
  byte h;
  bit need = 0;
  do
  :: m > K -> break
  :: m <= K && (used == C || need) ->
     s++;
     open(s, used);
     used = 0;
     need = 0
  :: m <= K && used < C && !need && step == 0 ->
#if FAULT == HEADER_FIRST
     hdr[AT(s, used)] = 1;
#else
     pay[AT(s, used)] = m;
#endif
     step = 1
  :: step == 1 ->
#if FAULT == ZERO_LATE
     hdr[AT(s, used)] = 1;
#elif FAULT == HEADER_FIRST
     pay[AT(s, used)] = m;
#elif FAULT != NO_ZERO
     if :: used + 1 < C -> hdr[AT(s, used + 1)] = 0 :: else fi;
#endif
     step = 2
  :: step == 2 ->
#if FAULT == ZERO_LATE
     if :: used + 1 < C -> hdr[AT(s, used + 1)] = 0 :: else fi;
#elif FAULT == HEADER_FIRST
     if :: used + 1 < C -> hdr[AT(s, used + 1)] = 0 :: else fi;
#else
     hdr[AT(s, used)] = 1;
#endif
     step = 3
  :: step == 3 ->
     used++;
     head = s * CP + used;
     m++;
     step = 0
#if DEATH
  :: !dead ->
     /* Killed here. The successor: head, then the records sealed past its fill. */
     dead = 1;
     step = 0;
     h = head;
     s = h / CP;
     used = h % CP;
#if FAULT != NO_ADOPT
     do
     :: used < C && hdr[AT(s, used)] != 0 -> used++
     :: else -> break
     od;
#endif
     m = s * C + used + 1;
     need = 1
#endif
  od
}

active proctype subscriber()
{
  byte p = 0;
  byte off = 0;
  byte seen = 0;
  byte v;
  byte w;
  byte limit;
  do
  :: got == K -> break
  :: else ->
     if
     :: seen / CP == p && off >= seen % CP ->
        /* Read all head told: watch the next header word. */
        w = 0;
        if
        :: off < C -> w = hdr[AT(p, off)]
        :: else
        fi;
        if
        :: w != 0 && stamp[p % N] == p ->
           v = pay[AT(p, off)];
           atomic { assert(v == got + 1); got++ };
           off++;
           seen = p * CP + off
        :: else ->
           seen = head;
           if
           :: seen / CP == p && off >= seen % CP ->
              /* Nothing new: wait until head or the watched word changes. */
              if
              :: off < C -> (head != seen || hdr[AT(p, off)] != 0)
              :: else -> head != seen
              fi
           :: else
           fi
        fi
     :: else ->
        limit = size[p % N];
        if :: seen / CP == p -> limit = seen % CP :: else fi;
        if
        :: off < limit ->
           v = pay[AT(p, off)];
           atomic { assert(v == got + 1); got++ };
           off++
        :: else ->
           /* The block is done (a block head left ends where its last record does). */
           p++;
           off = 0;
           position = p
        fi
     fi
  od
}
