/*
 * A party of the block exchange that dies at any step, the other side that is told, and a
 * successor that takes the role over, for SPIN: the presence marks and the settling of what
 * the dead party held, as channel/exchange.cpp (peer_gone), channel/recovery.cpp
 * (settle_gone_writer, release_for_gone, ring_take_over) and channel/endpoint.cpp
 * (channel_join) do them.
 *
 * The ring, acquire and release are those of ring.pml (one writer, one reader, one statement
 * per shared access, atomic blocks only joining an access with local or ghost work). What is
 * new:
 *   - Each role has a presence mark: 0 while nobody holds it, else its holder. A party holds
 *     its role's mark while joined; the system frees it when the party dies, in the same step.
 *   - The first party of the dying role (DEAD) runs its loop inside `unless { kill }`: once the
 *     killer has set kill, it does not take another step, whatever it was in the middle of
 *     (an atomic block, one shared access, is never cut). Its mark then goes.
 *   - Where acquire would sleep it first looks at the other role's mark; a sleep also ends
 *     when that mark goes or after any death since the limit load that sent it to sleep,
 *     which stands for the code's
 *     re-check, at most every 100 ms, that looks at the ring and the mark again (a party that
 *     dies between its commit and its signal sends none; ring.pml shows that no other wake-up
 *     is lost). Both parties are joined before anything runs, so a free mark means gone
 *     (the code's "never seen, ring never moved" case is not modelled).
 *   - The reader whose writer is gone takes the writer's mark, commits the writer's arc with
 *     every block emptied (its data set to 0, the empty number), flags them, carries the tail
 *     over them, then commits one empty block if the held-back one carries a number, and gives
 *     the mark back; with nothing left to take it says peer_gone. A writer whose reader is
 *     gone says peer_gone on the full ring.
 *   - A successor (SUCCESSOR) waits for the first party's death, takes the mark (waiting while
 *     the reader holds it to settle), settles the dead party's arc the same way (a reader's:
 *     retired, never handed out again) and runs as a party of its role.
 *
 * Numbers: the first writer commits 1..K, a successor writer K+1..K+K2; 0 is an empty block
 * (the lay-out's block 0, a flush, a settled block). Each ends with a flush, so the reader is
 * handed its last number.
 *
 * What is checked:
 *   - the cursor order in every state (check_ring);
 *   - DEAD writer: the reader is handed the first writer's numbers 1, 2, ... in order, each
 *     once, and exactly those its tail had carried over when it died (at_death): all of them,
 *     the held-back one included, and nothing it held (no hole, nothing half-written); when
 *     told peer_gone, it already has them all; then the successor's K+1.. in order, each once;
 *   - DEAD reader: the successor reader is handed, in order and each once, every number from
 *     the one after the last the dead reader was handed (at the head's compare-exchange, used or
 *     not) up to K;
 *   - no side asleep for ever: a sleeping party is not a valid end state.
 *
 * Knobs (-D): N blocks, K and K2 numbers, DEAD (DEAD_WRITER or DEAD_READER), SUCCESSOR (0 or
 * 1), PAIRS (the dying party may hold two blocks and release them in either order), FAULT.
 */

#ifndef N
#define N 4
#endif
#ifndef K
#define K 6
#endif
#ifndef K2
#define K2 2
#endif
#define DEAD_WRITER 0
#define DEAD_READER 1
#ifndef DEAD
#define DEAD DEAD_WRITER
#endif
#ifndef SUCCESSOR
#define SUCCESSOR 1
#endif
#ifndef PAIRS
#define PAIRS 1
#endif

/* The broken recoveries. Each is a plausible way to do it that the checks must reject. */
#define SOUND            0
#define KEEP_UNRELEASED  1  /* settling commits the blocks the writer never released as they are */
#define DELIVER_RELEASED 2  /* settling empties only the unreleased blocks, keeping those released
                               behind them (a hole in the reader's stream) */
#define NO_FLUSH         3  /* the reader settles but commits no empty block after the writer's last */
#define NO_MARK          4  /* the reader settles without taking the writer's mark */
#define NO_LOOK          5  /* a sleep ends only on a signal: nobody looks at the other's mark */
#define REPLAY           6  /* the successor reader moves the head back over the dead one's blocks */
#define NO_RETIRE        7  /* the successor reader leaves the dead one's blocks where they are */
#ifndef FAULT
#define FAULT SOUND
#endif

byte next[N];
byte prev[N];
byte read_tail;
byte read_head;
byte write_tail;
byte write_head;
typedef flags { bit done[N] };
flags side[2];
#define READER_SIDE 0
#define WRITER_SIDE 1
#define read_done  side[READER_SIDE].done
#define write_done side[WRITER_SIDE].done
byte data[N];
bit filled_event;
bit avail_event;

/* Presence marks and their holders. */
byte writer_mark;
byte reader_mark;
#define FIRST 1
#define SECOND 2
#define SETTLER 3

bit kill;                 /* set by the killer at any moment */
byte deaths;              /* deaths so far: a sleep after one ends by the next re-check */
bit first_gone;           /* ghost: the dying party has died (or left) */
byte committed;           /* ghost: the first writer's highest number its tail carried over */
byte at_death;            /* ghost: committed when it died */
byte handed;              /* ghost: the first reader's highest number handed to it */
bit successor_joined;
bit told;                 /* ghost: some acquire said peer_gone */

/* The cursor order, as in ring.pml. i, s, rh, wt, wh are the caller's scratch locals. */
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
  i = 0; s = 0; rh = 0; wt = 0; wh = 0
}

/* The ghost of a writer's commit: its tail passes block x. */
inline note_commit(me, x)
{
  if
  :: me == WRITER_SIDE && data[x] >= 1 && data[x] <= K && !first_gone -> committed = data[x]
  :: else
  fi
}

/* The ghost of a hand-out to the first reader. */
inline note_handed(new_head_owner, x)
{
  if
  :: new_head_owner == FIRST && data[x] != 0 -> handed = data[x]
  :: else
  fi
}

/*
 * acquire for either side, with the look at the other role's mark where it would sleep.
 * gone is set (and no block got) when the look finds the other party gone. who is the caller
 * (FIRST or SECOND) for the ghost of hand-outs.
 */
inline acquire(head, limit, wait_event, other_mark, got, gone, who)
{
  do
  :: h = head;
     atomic {
       L = limit;
       n = next[h];
       if
       :: n == L -> sleep = true; g = deaths
       :: else
       fi;
       L = 0
     }
     if
     :: sleep ->
#if FAULT == NO_LOOK
        atomic { (wait_event || deaths != g) -> wait_event = 0; sleep = false; h = 0; n = 0; g = 0 }
#else
        if
        :: atomic { other_mark == 0 -> gone = true; sleep = false; h = 0; n = 0 }; break
        :: atomic { other_mark != 0 -> skip };
           atomic { (wait_event || other_mark == 0 || deaths != g) -> wait_event = 0; sleep = false; h = 0; n = 0; g = 0 }
        fi
#endif
     :: else ->
        atomic {
          if
          :: head == h ->
             head = n;
             note_handed(who, h);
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

/* The tail's carry over released blocks, as release's loop in the code. */
inline carry(me, head, tail, other_head, wake_event)
{
  do
  :: a = tail;
     atomic {
       if
       :: a == head -> a = 0; break
       :: a != head && side[me].done[a] == 1 -> side[me].done[a] = 0; check_ring()
       :: a != head && side[me].done[a] == 0 -> a = 0; break
       fi
     }
     atomic {
       if
       :: tail == a -> note_commit(me, a); tail = next[a]
       :: else
       fi;
       check_ring()
     }
     atomic {
       o = other_head;
       if
       :: o == prev[a] -> signal = true
       :: else
       fi;
       o = 0;
       a = 0
     }
     if
     :: atomic { signal -> signal = false; wake_event = 1 }
     :: else
     fi
  od
}

inline release(b, me, head, tail, other_head, wake_event, payload)
{
  atomic {
    data[b] = (me == WRITER_SIDE -> payload : data[b]);
    side[me].done[b] = 1;
    b = 0;
    check_ring()
  }
  carry(me, head, tail, other_head, wake_event)
}

#define WRITER_ACQUIRE(got, gone, who) acquire(write_head, read_tail, avail_event, reader_mark, got, gone, 0)
#define WRITER_RELEASE(b, number) release(b, WRITER_SIDE, write_head, write_tail, read_head, filled_event, number)
#define READER_ACQUIRE(got, gone, who) acquire(read_head, write_tail, filled_event, writer_mark, got, gone, who)
#define READER_RELEASE(b) release(b, READER_SIDE, read_head, read_tail, write_head, avail_event, 0)

/*
 * release_for_gone for the writer's role, by whoever holds (or, broken, ignores) its mark:
 * every block from the tail to the head emptied and flagged, then the carry. Each block is one
 * step, as the code's size store and flag store are the settler's alone.
 */
inline settle_writer_arc()
{
  c = write_tail;
  e = write_head;
  do
  :: c == e -> break
  :: else ->
     atomic {
#if FAULT == DELIVER_RELEASED
       if
       :: write_done[c] == 0 -> data[c] = 0
       :: else
       fi;
#elif FAULT != KEEP_UNRELEASED
       data[c] = 0;
#endif
       write_done[c] = 1;
       check_ring()
     }
     c = next[c]
  od;
  c = 0; e = 0;
  carry(WRITER_SIDE, write_head, write_tail, read_head, filled_event)
}

/* release_for_gone for the reader's role: every block from the tail to the head retired. */
inline settle_reader_arc()
{
  c = read_tail;
  e = read_head;
  do
  :: c == e -> break
  :: else ->
     atomic { read_done[c] = 1; check_ring() }
     c = next[c]
  od;
  c = 0; e = 0;
  carry(READER_SIDE, read_head, read_tail, write_head, avail_event)
}

/* The writer's flush: one empty block. Gives up when the reader is gone. */
inline flush(who)
{
  gone = false;
  WRITER_ACQUIRE(b1, gone, who);
  if
  :: !gone -> WRITER_RELEASE(b1, 0)
  :: else -> told = 1
  fi
}

/* Writes numbers first..last, one block at a time or, with pairs, two held at once and
   released in either order. A writer told peer_gone stops (the reader is gone for good). */
inline write_numbers(first, last, pairs, who)
{
  seq = first;
  do
  :: seq > last -> break
  :: seq <= last ->
     gone = false;
     WRITER_ACQUIRE(b1, gone, who);
     if
     :: gone -> told = 1; break
     :: else -> WRITER_RELEASE(b1, seq); seq++
     fi
  :: pairs && seq < last ->
     gone = false;
     WRITER_ACQUIRE(b1, gone, who);
     if
     :: gone -> told = 1; break
     :: else
     fi;
     WRITER_ACQUIRE(b2, gone, who);
     if
     :: gone -> told = 1; break
     :: else
     fi;
     if
     :: WRITER_RELEASE(b2, seq + 1); WRITER_RELEASE(b1, seq)
     :: WRITER_RELEASE(b1, seq); WRITER_RELEASE(b2, seq + 1)
     fi;
     seq = seq + 2
  od
}

/*
 * settle_gone_writer, by the reader whose acquire found the writer gone: ready when it has
 * blocks to take now, back when a new writer holds the mark, neither when there is nothing
 * left of the writer to deliver (then acquire says peer_gone).
 */
inline reader_settle()
{
  /* settle_gone_writer: looks that need no mark first. The writer may have committed
     more between the load of the tail that sent this acquire to sleep and its death. */
  atomic {
    if
    :: next[read_head] != write_tail -> ready = true
    :: else
    fi
  }
  if
  :: !ready ->
     c = write_head;
     atomic {
       if
       :: c == write_tail && data[read_head] == 0 -> take = false
       :: else -> take = true
       fi;
       c = 0
     }
  :: else
  fi;
  if
  :: take ->
     take = false;
#if FAULT != NO_MARK
     atomic {
       if
       :: writer_mark == 0 -> writer_mark = SETTLER
       :: else -> back = true
       fi
     }
#endif
     if
     :: back -> skip
     :: else ->
        settle_writer_arc();
        atomic { ready = next[read_head] != write_tail; t = data[read_head] }
#if FAULT != NO_FLUSH
        if
        :: !ready && t != 0 ->
           h = write_head;
           atomic {
             L = read_tail;
             n = next[h];
             if
             :: n != L -> take = true
             :: else
             fi;
             L = 0
           }
           if
           :: take ->
              atomic { write_head = n; b1 = h; h = 0; n = 0; take = false; check_ring() }
              WRITER_RELEASE(b1, 0);
              ready = true
           :: else -> h = 0; n = 0
           fi
        :: else
        fi;
#endif
        t = 0
#if FAULT != NO_MARK
        ; writer_mark = 0
#endif
     fi
  :: else
  fi
}

#define LOCALS \
  byte b1, b2, seq, c, e, t; \
  byte h, L, n, a, o, g; \
  bool sleep, signal, gone, ready, back, take; \
  byte i, s, rh, wt, wh

proctype killer()
{
  kill = 1
}

#if DEAD == DEAD_WRITER

proctype first_writer()
{
  LOCALS;
  {
    write_numbers(1, K, PAIRS, FIRST);
    flush(FIRST)
  } unless { kill };
  atomic { writer_mark = 0; at_death = committed; first_gone = 1; deaths++ }
}

#if SUCCESSOR
proctype second_writer()
{
  LOCALS;
  first_gone;
  /* channel_join: the mark, then ring_take_over; the mark waits while the reader settles. */
  atomic { writer_mark == 0 -> writer_mark = SECOND; successor_joined = 1 }
  settle_writer_arc();
  write_numbers(K + 1, K + K2, 0, SECOND);
  flush(SECOND);
  writer_mark = 0
}
#endif

/* The reader, handed every number once, in order: the first writer's then the second's. */
proctype reader()
{
  LOCALS;
  byte last = 0;      /* the first writer's last number handed */
  byte later = 0;     /* the second writer's numbers handed */
  bit saw_later;

  do
  :: SUCCESSOR && later == K2 -> break
  :: else ->
     gone = false;
     READER_ACQUIRE(b1, gone, 0);
     if
     :: !gone ->
        atomic {
          t = data[b1];
          if
          :: t == 0 -> skip
          :: t >= 1 && t <= K -> assert(!saw_later && t == last + 1); last++
          :: t > K ->
             if
             :: !saw_later -> assert(first_gone && last == at_death); saw_later = 1
             :: else
             fi;
             assert(t == K + 1 + later);
             later++
          fi;
          t = 0
        }
        READER_RELEASE(b1)
     :: gone ->
        reader_settle();
        if
        :: ready || back -> ready = false; back = false
        :: else ->
           /* peer_gone: everything the dead writer committed is in hand. */
           atomic { assert(first_gone); told = 1 }
           if
           :: !saw_later -> assert(last == at_death)
           :: else
           fi;
#if SUCCESSOR
           successor_joined
#else
           break
#endif
        fi
     fi
  od
}

init
{
  byte i, s, rh, wt, wh;
  atomic {
    i = 0;
    do
    :: i == N -> break
    :: else -> next[i] = (i + 1) % N; prev[i] = (i + N - 1) % N; i++
    od;
    read_tail = 0; read_head = 0; write_tail = 1; write_head = 1;
    writer_mark = FIRST;
    reader_mark = FIRST;
    check_ring();
    run first_writer();
#if SUCCESSOR
    run second_writer();
#endif
    run reader();
    run killer()
  }
}

#else /* DEAD == DEAD_READER */

proctype writer()
{
  LOCALS;
  write_numbers(1, K, 0, 0);
#if SUCCESSOR
  /* Told peer_gone: the numbers go on once a new reader has come. */
  if
  :: told -> successor_joined; told = 0; write_numbers(seq, K, 0, 0)
  :: else
  fi;
#endif
  if
  :: seq > K -> flush(0)
  :: else
  fi;
  writer_mark = 0
}

/* Hands a number to the reader: each is the one after the last, empty blocks aside. */
inline reader_takes(b, last)
{
  atomic {
    t = data[b];
    if
    :: t == 0 -> skip
    :: else -> assert(t == last + 1); last = t
    fi;
    t = 0
  }
}

proctype first_reader()
{
  LOCALS;
  byte last = 0;
  {
    do
    :: last == K -> break
    :: last < K ->
       gone = false;
       READER_ACQUIRE(b1, gone, FIRST);
       if
       :: gone ->
          reader_settle();
          if
          :: ready || back -> ready = false; back = false
          :: else -> break
          fi
       :: else ->
          reader_takes(b1, last);
          READER_RELEASE(b1)
       fi
    :: PAIRS && last + 1 < K ->
       gone = false;
       READER_ACQUIRE(b1, gone, FIRST);
       if
       :: gone -> break
       :: else
       fi;
       reader_takes(b1, last);
       READER_ACQUIRE(b2, gone, FIRST);
       if
       :: gone -> READER_RELEASE(b1); break
       :: else
       fi;
       reader_takes(b2, last);
       if
       :: READER_RELEASE(b2); READER_RELEASE(b1)
       :: READER_RELEASE(b1); READER_RELEASE(b2)
       fi
    od
  } unless { kill };
  atomic { reader_mark = 0; first_gone = 1; deaths++ }
}

#if SUCCESSOR
proctype second_reader()
{
  LOCALS;
  byte last;
  first_gone;
  atomic { reader_mark == 0 -> reader_mark = SECOND; successor_joined = 1; last = handed }
#if FAULT == REPLAY
  /* Hands the dead reader's blocks out again: its flags cleared, the head back at the tail. */
  atomic {
    c = read_tail;
    do
    :: c == read_head -> break
    :: else -> read_done[c] = 0; c = next[c]
    od;
    read_head = read_tail;
    c = 0;
    check_ring()
  }
#elif FAULT != NO_RETIRE
  settle_reader_arc();
#endif
  do
  :: last == K -> break
  :: else ->
     gone = false;
     READER_ACQUIRE(b1, gone, SECOND);
     if
     :: gone ->
        reader_settle();
        if
        :: ready || back -> ready = false; back = false
        :: else -> break
        fi
     :: else ->
        reader_takes(b1, last);
        READER_RELEASE(b1)
     fi
  od;
  /* The writer's last number came, or the writer left before it (it does not, here). */
  assert(last == K);
  reader_mark = 0
}
#endif

init
{
  byte i, s, rh, wt, wh;
  atomic {
    i = 0;
    do
    :: i == N -> break
    :: else -> next[i] = (i + 1) % N; prev[i] = (i + N - 1) % N; i++
    od;
    read_tail = 0; read_head = 0; write_tail = 1; write_head = 1;
    writer_mark = FIRST;
    reader_mark = FIRST;
    check_ring();
    run writer();
    run first_reader();
#if SUCCESSOR
    run second_reader();
#endif
    run killer()
  }
}

#endif
