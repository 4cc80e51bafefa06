/*
 * Whether the other party is gone (channel/exchange.cpp, peer_gone, on a channel with the
 * extension page), for SPIN.
 *
 * Parties of one role come one after another: each takes the role's mark (a kernel lock, at
 * most one holder), then raises the role's count of joins in the page, and later leaves,
 * dropping the mark. The other side looks now and then: it reads the count, then whether the
 * mark is held. Gone is: the mark free, the count above 0 (a party came), and the count not the
 * one its last report of gone saw (that departure was told already; the side now waits for the
 * next party). A party that never came is waited for, never reported gone.
 *
 * Knobs (-D): PARTIES (how many come, one after the other), FAULT (below).
 *
 * What is checked:
 *   - a report of gone that saw the count j comes after party j (the j-th to come) has left:
 *     none for a party that never came, none for one still joining, none twice for one party;
 *   - once every party has left and the side looks once more, the last one's going has been
 *     told: no party that left is waited for as if it had never come.
 */

#ifndef PARTIES
#define PARTIES 3
#endif

#define SOUND        0  /* the code as it is */
#define MARK_FIRST   1  /* the side looks at the mark first and reads the count after it */
#define RAISE_FIRST  2  /* a joiner raises the count before it holds the mark */
#ifndef FAULT
#define FAULT SOUND
#endif

bit mark;         /* the role's mark is held */
byte joins;       /* the page's count of the role's joins */
byte told;        /* the side's count + 1 at its last report; 0 before any */
bit parties_done;

/* Ghost: how many parties have left; parties come one after another, so party k has left
 * once this is k or more. */
byte left_count;

inline look(gone) {
  byte j;
  bit held;
#if FAULT == MARK_FIRST
  held = mark;
  j = joins;
#else
  j = joins;
  held = mark;
#endif
  gone = (held == 0 && j != 0 && j + 1 != told);
  if
  :: gone ->
     atomic { assert(left_count >= j); told = j + 1 }
  :: else -> skip
  fi
}

active proctype parties()
{
  byte p = 0;
  do
  :: p == PARTIES -> break
  :: p < PARTIES ->
#if FAULT == RAISE_FIRST
     joins++;
     atomic { mark == 0 -> mark = 1 };
#else
     atomic { mark == 0 -> mark = 1 };
     joins++;
#endif
     atomic { mark = 0; left_count++ };
     p++
  od;
  parties_done = 1
}

active proctype side()
{
  bit gone;
  do
  :: parties_done == 0 -> look(gone)
  :: parties_done == 1 -> break
  od;
  /* Every party has left: one more look tells whatever was not told. */
  look(gone);
  assert(told == PARTIES + 1)
}
