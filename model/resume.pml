/*
 * A reader's resume position across leaves and kills (api/reader.cpp), for SPIN.
 *
 * The writer appends messages to its blocks, C to a block, publishing each by the block's
 * size, and commits the next block when one is full. The reader reads committed blocks in
 * place, from the one its head stands on onwards, the held-back block or one committed after
 * it alike; before it hands a message to its caller it stores its resume word (the block and
 * the record after the one handed). Once a block is read through and the next one committed,
 * it moves on to the next without taking it and names that one in the resume word; at any
 * time it may take and retire, as one run, the blocks from its head up to the one it reads. A
 * reader may be killed between any two of its steps, or leave between two receives without
 * retiring; its successor retires whatever blocks the dead one had taken (the ring's
 * take-over), and when the resume word names a committed block at or after the head it
 * retires the blocks before that one and starts at the word, else at the head's start.
 *
 * The exchange itself (flags, free blocks, events) is ring.pml's and appending append.pml's:
 * here the ring has room for every block and the sides never sleep.
 *
 * Knobs (-D): C records a block holds, K messages, KILLS and LEAVES (how many reader deaths and
 * normal leaves happen at most), FAULT (below).
 *
 * What is checked:
 *   - no message is handed out twice, and messages come in order;
 *   - a message never handed out is one a killed reader had taken into its hands (its position
 *     stored, its receive not returned): after leaves alone every message arrives exactly once.
 */

#ifndef C
#define C 2
#endif
#ifndef K
#define K 6
#endif
#ifndef KILLS
#define KILLS 1
#endif
#ifndef LEAVES
#define LEAVES 1
#endif
#define BLOCKS ((K + C - 1) / C + 2)

#define SOUND        0  /* the code as it is */
#define HAND_FIRST   1  /* the message is handed out before the resume word covers it */
#define HEAD_ONLY    2  /* a successor follows the word only when it names the block at the head */
#define NO_RESUME    3  /* a successor starts at the start of the block at the head */
#define HOLD         4  /* the block is taken first and read while held */
#define RETIRE_AHEAD 5  /* the run retired takes the block being read as well */
#ifndef FAULT
#define FAULT SOUND
#endif

byte data[BLOCKS * C];
byte size[BLOCKS];
byte write_tail = 1;  /* blocks before it are committed; block 0 is the first appended to */
byte read_head = 0;   /* blocks before it have been taken by the reader */
byte read_tail = 0;   /* blocks before it have been retired */
byte resume_block = 0;
byte resume_pos = 0;
bit writer_done;

/* Ghosts. */
byte handed[K + 1];
bit may_lose[K + 1];

#define SLOT(b, i) data[(b) * C + (i)]

active proctype writer()
{
  byte m = 1;
  byte held_back = 0;
  byte used = 0;
  do
  :: m > K -> break
  :: m <= K && used < C ->
     SLOT(held_back, used) = m;
     used++;
     size[held_back] = used;
     m++
  :: m <= K && used == C ->
     atomic { held_back = write_tail; SLOT(held_back, 0) = m; size[held_back] = 1 };
     used = 1;
     write_tail++;
     m++
  od;
  writer_done = 1
}

bit kill;       /* raised by the killer: the reader dies before its next statement */
byte kills = 0;


active proctype killer()
{
  do
  :: kills < KILLS && !writer_done -> atomic { kill == 0 -> kill = 1; kills++ }
  :: kills == KILLS || writer_done -> break
  od
}

/* The resume word is one atomic word in the code. */
#define STORE_RESUME(b, p) atomic { resume_block = (b); resume_pos = (p) }
/* The store that covers message v takes it in hand (the ghost joins the store). */
#define TAKE_IN_HAND(b, p, v) atomic { resume_block = (b); resume_pos = (p); in_hand = (v) }

active proctype reader()
{
  byte pos = 0;
  byte v;
  byte last = 0;
  byte in_hand = 0;  /* ghost: taken in hand (its position stored), not yet handed out */
  byte leaves = 0;
  byte at = 0;       /* the block read in place: those from read_head up to it are read through */
  bit held = 0;      /* HOLD: the block before read_head is taken and being read */
  bit done = 0;
  byte i;

  do
  :: done -> break
  :: else ->
     {
       do
       :: true ->
          if
#if FAULT == HOLD
          :: held && pos < size[read_head - 1] ->
             v = SLOT(read_head - 1, pos);
             TAKE_IN_HAND(read_head - 1, pos + 1, v);
             pos++;
             atomic { assert(v > last && handed[v] == 0); handed[v]++; last = v; in_hand = 0 }
          :: held && pos >= size[read_head - 1] ->
             read_tail++;
             held = 0;
             pos = 0;
             STORE_RESUME(read_head, 0)
          :: !held && read_head + 1 < write_tail ->
             read_head++;
             at = read_head;
             held = 1;
             if
             :: resume_block != read_head - 1 -> pos = 0
             :: else
             fi
#endif
          :: !held && pos < size[at] ->
             v = SLOT(at, pos);
#if FAULT == HAND_FIRST
             atomic { assert(v > last && handed[v] == 0); handed[v]++; last = v };
             STORE_RESUME(at, pos + 1);
             pos++
#else
             TAKE_IN_HAND(at, pos + 1, v);
             pos++;
             atomic { assert(v > last && handed[v] == 0); handed[v]++; last = v; in_hand = 0 }
#endif
#if FAULT != HOLD
          :: !held && pos >= size[at] && at + 1 < write_tail ->
             /* Read through and not held back: on to the next, not taken. */
             at++;
             pos = 0;
             STORE_RESUME(at, 0)
          :: !held && at > read_head ->
             /* The run from the head: one move of the head, then one of the tail. */
#if FAULT == RETIRE_AHEAD
             if
             :: at + 1 < write_tail -> read_head = at + 1
             :: else -> read_head = at
             fi;
#else
             read_head = at;
#endif
             read_tail = read_head
#endif
          :: !held && writer_done && pos >= size[at] && at + 1 == write_tail ->
             done = 1;
             break
          /* A normal leave, between two receives. The old reader gave its held block back. */
          :: leaves < LEAVES ->
             leaves++;
#if FAULT == HOLD
             if
             :: held -> read_tail++
             :: else
             fi;
#endif
             break
          fi
       od
     } unless { kill == 1 };
     /* The successor: what the dead reader had in hand went with it. */
     atomic {
       if
       :: in_hand != 0 -> may_lose[in_hand] = 1
       :: else
       fi;
       in_hand = 0;
       held = 0;
       kill = 0
     };
     /* The ring's take-over retires what the previous reader had taken. */
     read_tail = read_head;
     at = read_head;
#if FAULT == NO_RESUME
     pos = 0
#elif FAULT == HEAD_ONLY
     if
     :: resume_block == read_head -> pos = resume_pos
     :: else -> pos = 0
     fi
#else
     /* The blocks the dead reader moved on over are retired as one run. */
     if
     :: resume_block >= read_head && resume_block < write_tail ->
        read_head = resume_block;
        read_tail = read_head;
        at = read_head;
        pos = resume_pos
     :: else -> pos = 0
     fi
#endif
  od;
  /* Every message came once, or went with a reader killed while it had it in hand. */
  i = 1;
  do
  :: i > K -> break
  :: else -> assert(handed[i] == 1 || may_lose[i]); i++
  od
}
