package com.qex.zavel;

import java.nio.charset.StandardCharsets;

/** A ZavelServer of an older class file that lacks fields srvInit, getReq and rmtReply use. */
public class ZavelServer {
    static { System.loadLibrary("ZVLJAVA"); }

    public int orvqparml;
    public int orvqdatal;
    public int orvrparml;
    public int orvrdatal;
    public byte[] orvqparm = new byte[0];
    public byte[] orvserver = new byte[8];
    public byte[] orvfunct = new byte[2];
    public byte[] orvrparm = new byte[0];
    public int orvrepldplen;
    public byte[] orvrdata = new byte[0];
    public byte[] orvpc_id = new byte[2];
    public int initerror;

    public native long srvInit();
    public native long getReq();
    public native long rmtReply();

    interface Call { long run(); }

    static String outcome(String what, Call call) {
        try {
            return what + " returned " + call.run();
        } catch (ZavelException e) {
            return what + " " + e.result + " [" + e.getMessage() + "]";
        }
    }

    /** Answers as the server args[0] until one request other than HUB's "IN" is answered. */
    public static void main(String[] args) {
        ZavelServer s = new ZavelServer();
        s.orvserver = (args[0] + "        ").substring(0, 8).getBytes(StandardCharsets.ISO_8859_1);
        System.out.println(outcome("srvinit", s::srvInit));
        for (;;) {
            String got = outcome("getreq", s::getReq);
            String function = new String(s.orvfunct, StandardCharsets.ISO_8859_1);
            if (function.equals("&&") || function.equals("**")) continue;
            s.orvrparm = "PARM".getBytes(StandardCharsets.ISO_8859_1);
            s.orvrepldplen = Math.min(4, s.orvrparml);
            String replied = outcome("rmtreply", s::rmtReply);
            if (function.equals("IN")) continue;
            System.out.println(got);
            System.out.println("getreq got " + function + " " + s.orvqdatal);
            System.out.println(replied);
            break;
        }
        System.exit(0);
    }
}
