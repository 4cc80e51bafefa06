/*
 * A topic publisher's wait handle for room (api/topic.cpp wait_room and tell_room): the
 * header's room_armed word and the room FIFO, whose bytes make the publisher's handle
 * readable. The channel writer's handle (handle.pml) with the roles swapped, and with several
 * subscribers that may fire it, each taking the word with an exchange.
 *
 * The publisher sends MESSAGES blocks into a log of LOG blocks: it may send block `sent` only
 * while every subscriber's position is within LOG of it. A send that finds no room (the user's
 * loop sends with a zero timeout) drains the FIFO (one read), stores 1, and looks at the
 * positions once more before it says timed_out; the loop then waits until the FIFO holds a
 * byte. Each subscriber reads the blocks sent, one at a time: it stores its new position and
 * then loads the word; on 1 it exchanges it to 0 and, when that gave 1, writes one byte.
 *
 * Every shared access is one statement; the stores and loads of the pattern are seq_cst in
 * the code, so SPIN's interleaving is their order. What is checked: no lost wake-up. In a
 * state where nobody can move, the publisher is not waiting on an empty FIFO while it has room.
 */

#ifndef MESSAGES
#define MESSAGES 4
#endif
#ifndef SUBS
#define SUBS 2
#endif
#ifndef LOG
#define LOG 1
#endif

#define SOUND        0
#define CHECK_FIRST  1  /* a subscriber loads the word before it stores its position */
#define ARM_LATE     2  /* the publisher looks at the positions again before it stores 1 */
#define DRAIN_LATE   3  /* the publisher drains the FIFO after it armed and looked again */
#ifndef FAULT
#define FAULT SOUND
#endif

byte sent;
byte pos[SUBS];
byte armed;
byte fifo;
bool waiting;  /* the publisher's loop waits on the handle */

/* Room for block `sent`: no subscriber LOG blocks behind it. */
inline look(result)
{
  result = true;
  i = 0;
  do
  :: i == SUBS -> break
  :: else ->
     if :: sent - pos[i] >= LOG -> result = false :: else fi;
     i++
  od
}

proctype publisher()
{
  bool room;
  byte i;
  do
  :: sent == MESSAGES -> break
  :: else ->
     look(room);
     if
     :: room -> sent++; goto next
     :: else
     fi;
     /* The send found no room: arm before it says timed_out. */
#if FAULT == ARM_LATE
     fifo = 0;
     look(room);
     armed = 1;
#elif FAULT == DRAIN_LATE
     armed = 1;
     look(room);
     fifo = 0;
#else
     fifo = 0;
     armed = 1;
     look(room);
#endif
     if
     :: room -> sent++; goto next
     :: else
     fi;
     waiting = true;
end_wait:
     fifo > 0;
     waiting = false;
next:
     skip
  od
}

inline fire()
{
  if
  :: armed == 1 ->
     atomic { took = (armed == 1); armed = 0 }
     if
     :: took -> fifo++; took = false
     :: else
     fi
  :: else
  fi
}

proctype subscriber(byte me)
{
  bool took = false;
  do
  :: pos[me] == MESSAGES -> break
  :: else ->
end_read:
     sent > pos[me];
#if FAULT == CHECK_FIRST
     fire();
     pos[me]++
#else
     pos[me]++;
     fire()
#endif
  od
}

init
{
  byte k;
  bool room;
  byte i;
  atomic {
    run publisher();
    k = 0;
    do
    :: k == SUBS -> break
    :: else -> run subscriber(k); k++
    od
  }
  timeout ->
    look(room);
    assert(!waiting || fifo > 0 || !room)
}
