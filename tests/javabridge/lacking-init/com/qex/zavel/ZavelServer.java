package com.qex.zavel;

/** A ZavelServer of an older class file that lacks the fields srvInit reads. */
public class ZavelServer {
    static { System.loadLibrary("ZVLJAVA"); }

    public byte[] orvfunct = new byte[2];

    public native long srvInit();
    public native long getReq();
    public native long rmtReply();

    interface Call { long run(); }

    static void report(String what, Call call) {
        try {
            System.out.println(what + " returned " + call.run());
        } catch (ZavelException e) {
            System.out.println(what + " " + e.result + " [" + e.getMessage() + "]");
        }
    }

    /** srvInit, which cannot register, then the calls that need it. */
    public static void main(String[] args) {
        ZavelServer s = new ZavelServer();
        report("srvinit", s::srvInit);
        report("getreq", s::getReq);
        report("rmtreply", s::rmtReply);
        System.exit(0);
    }
}
