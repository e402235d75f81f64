package com.qex.zavel;

/** A Zavel of an older class file that lacks fields the bridge reads and writes. */
public class Zavel {
    static { System.loadLibrary("ZVLJAVA"); }

    public int orvqparml;
    public int orvqdatal;
    public byte[] orvserver = {'H', 'U', 'B', ' ', ' ', ' ', ' ', ' '};
    public byte[] orvfunct = {'I', 'N'};
    public long orvretcode;

    public native long sendRequest();

    public static void main(String[] args) {
        Zavel z = new Zavel();
        try {
            long rc = z.sendRequest();
            System.out.println("missing returned " + rc);
        } catch (ZavelException e) {
            System.out.println("missing " + e.result + " [" + e.getMessage() + "]");
        }
        System.out.println("missing retcode " + Long.toHexString(z.orvretcode));
        System.exit(0);
    }
}
