#!/usr/bin/python3
# Oracle values of the annotator tests, computed once with Debian python3-scipy and
# python3-numpy and kept in the tests: Fisher exact and SOR, rank sums (exact U
# distribution with norm.ppf up to 9 vs 9, rankdata/tiecorrect above), ExcessHet by
# exact enumeration of heterozygote counts, InbreedingCoeff of small cohorts.
import itertools, math
import numpy as np
from scipy.stats import fisher_exact, rankdata, tiecorrect, norm
from fractions import Fraction

print("== Fisher")
def scaled(t, cap=200):
    n=sum(t)
    if n>2*cap: return [int(c*cap/n) for c in t]
    return t
for t in [[0,0,0,0],[10,10,10,10],[5,0,0,5],[3,0,0,3],[12,5,3,20],[20,2,4,25],[0,7,9,0],[100,100,150,50],[101,100,150,50],[600,400,300,500],[1500,1200,30,900]]:
    s=scaled(t)
    p=fisher_exact([[s[0],s[1]],[s[2],s[3]]])[1]
    fs=max(0.0,-10*math.log10(p))
    r1,r2,a1,a2=[c+1.0 for c in t]
    sor=math.log((r1*a2/(r2*a1)+r2*a1/(r1*a2))*(min(r1,r2)/max(r1,r2))/(min(a1,a2)/max(a1,a2)))
    print(t, s, repr(p), "%.3f"%fs, "%.3f"%sor)

print("== rank sums")
def ranksum(a,b):
    if not a or not b: return float('nan')
    na,nb=len(a),len(b); n=na+nb
    allv=np.array(a+b,float); r=rankdata(allv)
    if na<=9 and nb<=9:
        ua=r[:na].sum()-na*(na+1)/2
        us=[]
        for c in itertools.combinations(range(n),na):
            us.append(r[list(c)].sum()-na*(na+1)/2)
        us=np.array(us)
        midp=( (us<ua-1e-9).sum() + 0.5*(np.abs(us-ua)<1e-9).sum())/len(us)
        return norm.ppf(midp)
    tc=tiecorrect(r)
    if tc==0: return 0.0
    U=r[:na].sum()-na*(na+1)/2
    return (U-na*nb/2+0.5)/math.sqrt(na*nb*(n+1)/12*tc)
cases={
 "tied10":([30]*10,[30]*10),
 "tied3":([20]*3,[20]*3),
 "emptyRef":([30,31,32],[]),
 "emptyAlt":([],[30]),
 "nine":([20,25,25,30,31,12,40,33,25],[30,30,35,38,25,40,41,39,37]),
 "ten":([20,25,25,30,31,12,40,33,25,18],[30,30,35,38,25,40,41,39,37,30]),
 "tenHigh":([60,60,60,60,60,60,60,60,60,60],[60,60,60,59,20,60,60,60,60,60]),
 "tenVsFive":([1,2,3,4,5,6,7,8,9,10],[5,5,11,12,13]),
 "oneVsOne":([10],[20]),
}
for k,(a,b) in cases.items():
    print(k, repr(ranksum(a,b)))

print("== ExcessHet")
def excess(hr,het,hv):
    rare=min(hr,hv); com=max(hr,hv)
    nr=het+2*rare; nc=het+2*com; n=hr+het+hv
    probs={}
    for h in range(nr%2, nr+1, 2):
        nrr=(nr-h)//2; ncc=(nc-h)//2
        if nrr+ncc+h!=n: continue
        probs[h]=Fraction(math.factorial(n),math.factorial(nrr)*math.factorial(h)*math.factorial(ncc))*2**h*Fraction(math.factorial(nr)*math.factorial(nc),math.factorial(2*n))
    tot=sum(probs.values())
    p=(probs[het]/2+sum(v for h,v in probs.items() if h>het))/tot
    return float(p)
for c in [(0,1,0),(1,0,0),(5,10,5),(9,1,0),(3,4,3),(0,10,0),(50,0,50),(10,0,10),(2,8,0),(80,15,5)]:
    p=excess(*c)
    print(c, repr(p), "%.4f"%(-10*math.log10(p)))
for c in [(4,4,2),(4,3,4),(4,3,2)]:
    p=excess(*c); print(c, repr(p), "%.4f"%(-10*math.log10(p)))

# ---- Inbreeding
import numpy as np, math
def gidx(a,b):
    a,b=min(a,b),max(a,b); return a+b*(b+1)//2
def run(samples, nalleles):
    # samples: (ploidy, likelihoods, counts)
    kept=list(range(nalleles)); K=len(kept)
    N=0; rr=het=hv=0.0; crr=ch=chv=0; twoHom=np.zeros(K); hetA=np.zeros(K); chrom=0
    for ploidy,L,counts in samples:
        chrom+=ploidy
        if ploidy!=2: continue
        N+=1
        L=np.array(L,float); P=10**(L-L.max()); P/=P.sum()
        p=lambda a,b:P[gidx(a,b)]
        first=second=-1
        for k in range(K):
            c=counts[k]
            if c==2:
                if first<0: first=k
                second=k
            elif c>0:
                if first<0: first=k
                elif second<0: second=k
        if first>0 and second>0 and first!=second:
            chv+=1; hv+=1
        else:
            o = second if second>0 else (first if first>0 else 1)
            a,b,c=p(0,0),p(0,o),p(o,o)
            rr+=a;het+=b;hv+=c
            crr+=int(math.floor(a+0.5)); ch+=int(math.floor(b+0.5)); chv+=int(math.floor(c+0.5))
        for k in range(K):
            twoHom[k]+=2*p(k,k)
            for l in range(k):
                hetA[k]+=p(l,k); hetA[l]+=p(l,k)
    out={}
    if N>=10:
        f=(0.5*het+rr)/(rr+het+hv)
        out['F']=1-het/(2*N*f*(1-f))
        total = (twoHom+hetA).sum() if K==2 else chrom
        out['AS']=[1-hetA[k]/(((twoHom[k]+hetA[k])/total)*2*N*(1-(twoHom[k]+hetA[k])/total)) for k in range(1,K)]
    out['counts']=(crr,ch,chv)
    return out
def calls(L, nall):
    g=int(np.argmax(L)); 
    for b in range(nall):
        for a in range(b+1):
            if gidx(a,b)==g:
                c=[0]*nall; c[a]+=1; c[b]+=1; return c
A=[[0,-3,-6],[-4,0,-5],[-0.5,0,-2],[0,-1,-4],[-8,-2,0],[0,-2,-9],[-3,0,-3],[0,-0.3,-3],[-6,-0.5,0],[-2,0,-6]]
print("A", run([(2,L,calls(L,2)) for L in A],2))
B=[[0,-2,-5,-3,-6,-9],[-3,0,-4,-5,-5,-9],[-5,-3,-6,-2,-0.0,-4],[0,-1,-3,-1,-3,-5],[-9,-4,0,-7,-4,-8],
   [-2,-3,-6,0,-3,-5],[0,-4,-8,-4,-8,-8],[-1,0,-1,-2,-2,-4],[-6,-6,-6,-3,-3,0],[0,-0.5,-2,-1,-2,-3],[-4,-1,-3,-1,-1,0]]
S=[(2,L,calls(L,3)) for L in B]+[(1,[0,-3,-1],[1,0,0])]
print("B", [calls(L,3) for L in B], run(S,3))
C=A[:9]
print("C", run([(2,L,calls(L,2)) for L in C],2))
