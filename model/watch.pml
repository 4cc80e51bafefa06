/*
 * Windows' wait handle hears of a party's death (channel/endpoint.cpp endpoint_wait_handle,
 * endpoint_arm_handle, join_objects; platform/platform_win32.cpp wait_handle_watch_process).
 * The handle is the side's event; a party's death sets nothing there. So the side's handle
 * watches the other party's process (a thread-pool wait that sets the event when it ends),
 * made at each arm for the party the count of joins names, and each arm has the next look
 * ask that party's mark. Told for the reader; the writer's handle runs the same with the roles
 * swapped.
 *
 * The race: a writer that joins after the reader's last arm and dies before its next one is
 * watched by no arm. So the reader, once its handle is made, stores its armed word 1 (never
 * cleared on Windows), then arms (loads the count of joins); a joiner raises the count, then
 * (after a seq_cst fence) loads the word and, finding 1, sets the reader's event, so that the
 * loop wakes and its next arm watches the joiner or its look finds it gone. The store-buffer
 * pattern: either the arm's load sees the count, or the joiner's load sees the 1.
 *
 * The joiner may die before its count is raised (it was never a party) or after its event set
 * (a process that ends runs no further step). A death in between, a few instructions long, is
 * not told by the handle: only a receive's periodic look at the mark tells it. Watching a
 * process that has ended already is taken to fail (OpenProcess of a process whose last handle
 * went), the worst case: only the look tells of it then.
 *
 * What is checked: no lost death. In a state where nobody can move, the joiner's death was told.
 */

#define SOUND        0
#define FLAG_FIRST   1  /* the joiner loads the word before it raises its count (no fence) */
#define NO_JOIN_SET  2  /* the joiner never sets the event */
#define NO_LOOK      3  /* an arm leaves the mark to the periodic re-check, which never comes */
#ifndef FAULT
#define FAULT SOUND
#endif

bit made;        /* the reader's armed word: its handle is made */
byte joins;      /* the writer role's count of joins */
bit dead;        /* the joiner's process has ended */
bit event;       /* the reader's auto-reset event */
byte watched;    /* the count whose party the reader's watch is for (0: none yet) */
bit watch_live;  /* the thread pool waits on a live process */
bit told;        /* a receive said peer_gone */

#define DEATH_TOLD (!dead || told)

proctype joiner()
{
  bit seen;
  if :: goto gone :: skip fi;
#if FAULT == FLAG_FIRST
  seen = made;
  joins = 1;
#else
  joins = 1;
  seen = made;
#endif
#if FAULT != NO_JOIN_SET
  if :: seen == 1 -> event = 1 :: else fi;
#endif
  dead = 1;
gone:
  skip
}

/* The thread-pool wait: sets the event once the watched process has ended. */
proctype pool()
{
end_pool:
  do
  :: atomic { watch_live == 1 && dead == 1 -> event = 1; watch_live = 0 }
  od
}

proctype reader()
{
  byte j;
  made = 1;
  do
  :: /* An arm: the watch for the party the count names, made once per party. */
     j = joins;
     if
     :: j > watched ->
        watched = j;
        if
        :: dead == 1 -> skip   /* ended already: no watch */
        :: else -> watch_live = 1
        fi
     :: else
     fi;
#if FAULT != NO_LOOK
     /* The look after the arm asks the mark: free once the party's process has ended. */
     if
     :: joins > 0 && dead == 1 -> told = 1; break
     :: else
     fi;
#endif
     /* timed_out: the user's loop waits on the handle, and after it fires receives again. */
end_wait:
     atomic { event == 1 -> event = 0 }
  od
}

init
{
  atomic { run joiner(); run pool(); run reader() }
  timeout -> assert(DEATH_TOLD)
}
