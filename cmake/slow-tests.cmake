# Read by ctest for each test program, with orv_tests naming the tests it holds: gives the
# slow ones their cost, so that with several jobs the longest start first and no single
# test is left to run alone at the end. Seconds of a plain build on a loaded machine.
set(orv_slow_test_costs
  QueueCreate.AnOpenDuringTheCreateLeavesTheCreatorItsQueue=20
  CrashMatrix.EveryWriteKilled=24
  CrashMatrix.EveryWriteTorn=24
  CrashMatrix.EveryWriteAPowerLoss=24
  CrashMatrix.EveryWriteAPowerLossWithHeadersEarly=24
  CrashMatrix.EveryWriteAPowerLossWithDataPagesEarly=24
  FailedRequestHoldings.ClientsOfAnUnknownNameLeaveNoSegmentBehind=40
  FailedRequestHoldings.ClientsOfANameOnAWorkstationThatIsDownLeaveNoSegmentBehind=40
  FailedRequestHoldings.ClientsNamingAWorkstationThatIsDownLeaveNoSegmentBehind=40
  PairTakeover.TheLostPrimaryComesBackAsTheBackup=60
  PairTakeover.AUnitAnsweredAfterASendTimeOutSurvivesTheTakeover=44
  Storm.TheWorkstationKeepsServingWhileClientsAndServersAreKilled=59
  PairTakeover.TakeoverUnderLoadKeepsEveryCommittedUnit=46
  PairTakeover.TakeoverAtRestLeavesTheBackupEqualToThePrimary=42
  BackupPair.TheBackupTakesOverWhenThePrimaryIsLost=42
  Tellers.EightClientsRandomUnitsAllCommittedUnitsWhole=30
  StripeServer.AReadGoesFromArmingToItsTracksAndBadAreasAreRefused=28
  ProcessDeaths.EachKindOfDeathOfEachKindOfProcessIsDealtWithAtOnce=26
  PairTakeover.HandshakeAnswersAsTheJournalsStand=24
  BackupPairing.StartUpCodesAndWaitingForThePair=21
  LanNotices.AServerThatRegistersOnTheOtherWorkstationIsAnnouncedHere=17
  LanLink.AReplyWithoutARouteLeavesNoMessageBehind=17
  LanPeerThatStopsReading.LosesItsLink=18
  Orvinfo.ASupervisorStoppedAndStartedAgainIsAskedAboutOnce=17
  BTreeCases.EveryFailedWriteOfAStepLeavesTheTreeWholeOrMarkedForRebuild=17
  ServiceWrapper.UnderOrvloadTheStatesFollowTheLoadersDecision=16
  TraceWriter.RequestCallsAndTheRouterWriteTheirRecordsAtTheirPoints=13
  PrinterSessions.APrinterThatNeverFinishesItsResetDoesNotStallTheOtherPort=13)
# Those that keep about a CPU busy the whole time (the others mostly wait on their programs).
# When ctest runs more tests than there are CPUs, ORV_TEST_SLOTS_PER_CPU (set by ./test) is
# the number of ctest's slots that make one CPU: each of these takes that many, so that they
# never get less of a CPU than when ctest runs one test a CPU. QueueCreate's race keeps two
# threads spinning for its twenty seconds.
set(orv_busy_tests
  QueueCreate.AnOpenDuringTheCreateLeavesTheCreatorItsQueue
  CrashMatrix.EveryWriteKilled
  CrashMatrix.EveryWriteTorn
  CrashMatrix.EveryWriteAPowerLoss
  CrashMatrix.EveryWriteAPowerLossWithHeadersEarly
  CrashMatrix.EveryWriteAPowerLossWithDataPagesEarly
  FailedRequestHoldings.ClientsOfAnUnknownNameLeaveNoSegmentBehind
  FailedRequestHoldings.ClientsOfANameOnAWorkstationThatIsDownLeaveNoSegmentBehind
  FailedRequestHoldings.ClientsNamingAWorkstationThatIsDownLeaveNoSegmentBehind
  Storm.TheWorkstationKeepsServingWhileClientsAndServersAreKilled
  Tellers.EightClientsRandomUnitsAllCommittedUnitsWhole)
set(orv_cpu_slots 1)
if("$ENV{ORV_TEST_SLOTS_PER_CPU}" MATCHES "^[1-9][0-9]*$")
  set(orv_cpu_slots $ENV{ORV_TEST_SLOTS_PER_CPU})
endif()
foreach(name ${orv_busy_tests})
  list(FIND orv_tests "${name}" at)
  if(at GREATER -1 AND orv_cpu_slots GREATER 1)
    set_tests_properties("${name}" PROPERTIES PROCESSORS ${orv_cpu_slots})
  endif()
endforeach()
foreach(entry ${orv_slow_test_costs})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 cost)
  list(FIND orv_tests "${name}" at)
  if(at GREATER -1)
    set_tests_properties("${name}" PROPERTIES COST ${cost})
    # Rounds of processes by the hundred, and each kind of death of each kind of process: under
    # the sanitizer on a loaded machine or on two CPUs they need more than the common limit.
    string(REGEX MATCH "^(FailedRequestHoldings|CrashMatrix|ProcessDeaths)[.]" rounds "${name}")
    if(cost GREATER_EQUAL 100 OR rounds)
      set_tests_properties("${name}" PROPERTIES TIMEOUT 900)
    endif()
  endif()
endforeach()
